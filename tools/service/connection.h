// One client connection of the service: reads its requests in order, answers
// each, and closes on an error, a time limit or the client's end.
//
// What it holds is charged to the shared byte budget: its buffer (the request
// being read, the room its body takes, the bytes of the next request read
// early), its unsent answer; between requests it keeps at most kKeptBytes.
// Everything is given back when it closes, whichever way.
//
// Owned by the handlers it has pending (shared_ptr); its loop keeps a weak
// reference to close it on Stop(). Every member runs on its loop's thread,
// except the computation of large answers (on the shared workers).
#ifndef TARVO_TOOLS_SERVICE_CONNECTION_H_
#define TARVO_TOOLS_SERVICE_CONNECTION_H_

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/service/budget.h"
#include "tools/service/request_head.h"
#include "tools/service/responder.h"
#include "tools/service/service_state.h"

namespace tarvo::tools {

// What a connection may keep between requests.
inline constexpr std::size_t kKeptBytes = 4096;

// A connection that waits for its first request, or for the request of a call
// whose hello it answered, may still send it this long once a drain begins.
inline constexpr std::chrono::seconds kDrainGrace{3};

// Closes, every so often, the connections of `loop` that are past their
// deadline; runs until the service stops.
void SweepDeadlines(Loop* loop);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Loop* loop, boost::asio::ip::tcp::socket socket, std::uint64_t id);
  ~Connection();

  // Serves requests; holds `slot` of the connection slots until it closes.
  void Start(std::shared_ptr<Slot> slot);

  // Answers `status` without reading a request, then closes.
  void Refuse(int status);

  // Closes now; everything it held is given back.
  void Close();

  // Closes an idle connection whose slot went to a new one.
  void Evict();

  // The service drains: closes now when the connection waits after an answer
  // to a request; when it waits for its first request or for the request of a
  // call whose hello it answered, gives it a short grace (kDrainGrace); else its
  // answer will close it.
  void Drain();

  // When the connection's current time limit ends; Expire() closes it then,
  // logging the limit.
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }
  void Expire();

 private:
  using Clock = std::chrono::steady_clock;

  enum class Deadline { kFirstByte, kHead, kBody, kQuiet };
  void SetDeadline(Clock::time_point at, Deadline kind);
  void WaitForRequest(bool first);
  void StartHead();
  void ArmBodyDeadline();
  void WaitRead();
  void ReadReady();
  void HandleBuffered();
  void Answered(Exchange x);
  bool AdmitBody();
  bool Grow(std::size_t size);
  void Recharge();
  void KeepSmall();
  void SendContinue();
  int UnreadAnswerBytes();
  void RefuseOverBudget(const std::string& what);
  void NextHead();
  void Fail(int status, const std::string& why);
  void FailQuietly(int status);
  void Send(std::string bytes, bool close_after);
  void Sent(const boost::system::error_code& ec, bool close_after, bool at_once);
  void Linger();
  void AnswerHealth();
  void WaitDuringDrain();

  Loop* loop_;
  Shared* shared_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer recheck_;  // waits for unread answers to drain
  std::uint64_t id_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Deadline deadline_kind_ = Deadline::kQuiet;
  std::string prefix_;          // "address:port conn=N", for the log
  std::shared_ptr<Slot> slot_;  // null while refusing
  BudgetShare share_;
  std::string in_;
  std::string out_;
  HeadScanner scanner_;
  RequestHead head_;
  bool idle_ = false;           // waiting for a request, none of it read
  bool in_head_ = false;        // the head's deadline is armed
  bool head_complete_ = false;  // head_ describes the request at the front of in_
  std::size_t head_len_ = 0;
  std::size_t body_len_ = 0;
  Clock::time_point body_start_{};
  Clock::time_point request_start_{};  // the request's first byte
  bool answering_ = false;           // a worker is computing the answer from in_
  bool waiting_for_reader_ = false;  // an answer waits for earlier ones to drain
  bool lingering_ = false;
  std::size_t dropped_ = 0;  // bytes read and dropped while lingering
  bool refusing_ = false;
  bool partial_ = false;  // listed as a partial request in the slots
  int budget_waits_ = 0;  // times the body has waited for room
  bool closed_ = false;
  // The last answer went to a hello (or asked the host to say hello again): the
  // call's request is still to come on this connection.
  bool call_open_ = true;
  // The catalog the request being read began with.
  std::shared_ptr<const Catalog> catalog_;
};

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_SERVICE_CONNECTION_H_
