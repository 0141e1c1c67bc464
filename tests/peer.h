// A scripted peer that plays the service over real loopback sockets, for end-to-end
// tests of the library. It listens on port 80 of one 127.0.0.N address (the library
// always connects to port 80; distinct addresses let test binaries run in parallel),
// serves every connection on a thread of its own, decodes each request (HTTP head,
// packet, common header, deciphered body), and answers as its handler says: a normal
// service reply, or bytes scripted at the level of the connection (split segments with
// delays, silence, closing, resetting, no longer reading).
//
// Thread safety: the handler runs on the connection threads, one request at a time per
// connection; the request log is locked. Destroying the peer stops every thread.
#ifndef TARVO_TESTS_PEER_H_
#define TARVO_TESTS_PEER_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "wire/header.pb.h"

namespace tarvo::testing {

// One request as the peer decoded it.
struct SeenRequest {
  int connection = 0;      // 0 for the first connection accepted, and so on
  std::string head;        // the HTTP head, up to and including its blank line
  std::string packet;      // the HTTP body
  bool packet_ok = false;  // header block decoded and body block framed
  CommonHeader header;
  std::uint32_t body_type = 0;
  std::string body;      // deciphered body; empty for an empty body block
  bool body_ok = false;  // the body block was empty or deciphered cleanly
};

// What to do with one request.
struct Action {
  struct Segment {
    std::string bytes;
    int delay_ms = 0;     // before sending these bytes
    bool urgent = false;  // sent as TCP urgent (out-of-band) data
  };
  std::vector<Segment> segments;  // sent in order
  enum class After { kKeepOpen, kClose, kReset, kStopReading, kGoSilent } after = After::kKeepOpen;
  // With kKeepOpen: read at most this many further bytes (of the next request), then
  // stop reading (kStopReading) or reset the connection (kReset), as `at_limit` says.
  std::size_t read_limit = static_cast<std::size_t>(-1);
  After at_limit = After::kStopReading;
};

// The reply packet a service sends: a common header with fields 1 to 8, and `body`
// enciphered with the build's key (an empty body gives an empty body block).
std::string ReplyPacket(std::uint32_t command, std::uint32_t sequence, std::uint32_t status,
                        const std::string& echo_text, const std::string& body,
                        std::uint32_t body_type);

// An HTTP response carrying `body` with its Content-Length.
std::string HttpResponse(const std::string& body,
                         const std::string& status_line = "HTTP/1.1 200 OK");

// The service's normal answer to `request`: a hello (command 0) gets `echo_text` and
// an empty body; command 8 gets a PromotionResponse with `download_addr` and result 0;
// any other command gets its body echoed back.
Action ServiceAnswer(const SeenRequest& request, const std::string& echo_text = "echo-1",
                     const std::string& download_addr = "http://dl.example/file");

// The same reply in one segment.
Action Reply(const std::string& http_bytes, Action::After after = Action::After::kKeepOpen);

class Peer {
 public:
  using Handler = std::function<Action(const SeenRequest&)>;

  // Listens on `ip`:`port` (IPv4 or bare IPv6 text; port 0: a free one, see port());
  // ok() tells whether that worked.
  explicit Peer(const char* ip, Handler handler = nullptr, std::uint16_t port = 80);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const { return listener_ != kInvalidSocket; }
  const std::string& ip() const { return ip_; }
  std::uint16_t port() const;

  // Replaces the handler; takes effect at the next request.
  void SetHandler(Handler handler);

  // What arrived so far, in order.
  std::vector<SeenRequest> Requests();
  int Connections();
  // Actions carried out so far: their bytes sent, and the connection closed or reset
  // when they say so.
  int ActionsDone();

 private:
  void AcceptLoop();
  void Serve(SocketHandle socket, int index);
  bool Stopping();
  void WaitForStop();

  std::string ip_;
  SocketHandle listener_ = kInvalidSocket;
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  Handler handler_;
  std::vector<SeenRequest> requests_;
  int connections_ = 0;
  int actions_done_ = 0;
  std::list<std::thread> threads_;
  std::thread acceptor_;
};

// A listener on port 80 of `ip` that never accepts, with its queue full: the SYN of
// the next connection goes unanswered, as with a host that drops connection attempts.
// full() says whether the queue could be filled.
class FullQueueListener {
 public:
  explicit FullQueueListener(const char* ip);
  FullQueueListener(const FullQueueListener&) = delete;
  FullQueueListener& operator=(const FullQueueListener&) = delete;
  ~FullQueueListener();

  bool full() const { return full_; }

 private:
  SocketHandle listener_ = kInvalidSocket;
  std::vector<SocketHandle> fillers_;
  bool full_ = false;
};

}  // namespace tarvo::testing

#endif  // TARVO_TESTS_PEER_H_
