// One event loop's listening socket: accepts connections and hands each to a
// Connection, admitted or refused with 503 by the connection slots.
//
// With several loops each has its own listener bound to the same address
// (SO_REUSEPORT), and the kernel spreads new connections over them. Used on its
// loop's thread only, except Open() before the loop runs.
#ifndef TARVO_TOOLS_SERVICE_LISTENER_H_
#define TARVO_TOOLS_SERVICE_LISTENER_H_

#include <boost/asio.hpp>
#include <string>

#include "tools/service/service_state.h"

namespace tarvo::tools {

class Listener {
 public:
  explicit Listener(Loop* loop);

  // Binds and listens; `shared_port`: other listeners bind the same address.
  // False with a message in *error.
  bool Open(const boost::asio::ip::tcp::endpoint& endpoint, bool shared_port, std::string* error);

  // The port bound, 0 before Open().
  std::uint16_t port() const;

  // Accepts until Close().
  void Accept();
  void Close();
  // Admits the connections the kernel has completed already (their clients
  // started them), then closes.
  void Drain();

 private:
  void Admit(boost::asio::ip::tcp::socket socket);

  Loop* loop_;
  Shared* shared_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer pause_;
};

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_SERVICE_LISTENER_H_
