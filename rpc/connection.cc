#include "rpc/connection.h"

#include <utility>

namespace tarvo {

Connection::Connection(Connection&& other) noexcept
    : socket(other.socket),
      peer(other.peer),
      key(std::move(other.key)),
      closing(other.closing),
      stray_bytes(other.stray_bytes),
      reused(other.reused),
      answered(other.answered),
      answer_bytes(other.answer_bytes),
      keep_alive(other.keep_alive),
      sent_ms(other.sent_ms),
      round_trip_ms(other.round_trip_ms),
      idle_ms(other.idle_ms),
      echo_text(std::move(other.echo_text)),
      proxy_handshake(std::move(other.proxy_handshake)) {
  other.socket = kInvalidSocket;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this == &other) return *this;
  CloseSocket(&socket);
  socket = other.socket;
  other.socket = kInvalidSocket;
  peer = other.peer;
  key = std::move(other.key);
  closing = other.closing;
  stray_bytes = other.stray_bytes;
  reused = other.reused;
  answered = other.answered;
  answer_bytes = other.answer_bytes;
  keep_alive = other.keep_alive;
  sent_ms = other.sent_ms;
  round_trip_ms = other.round_trip_ms;
  idle_ms = other.idle_ms;
  echo_text = std::move(other.echo_text);
  proxy_handshake = std::move(other.proxy_handshake);
  return *this;
}

Connection::~Connection() { CloseSocket(&socket); }

void Connection::Close() {
  CloseSocket(&socket);
  closing = false;
  stray_bytes = false;
  reused = false;
  answered = false;
  answer_bytes = 0;
  keep_alive = false;
  sent_ms = 0;
  round_trip_ms = 0;
  idle_ms = 0;
  echo_text.clear();
  proxy_handshake.reset();
}

}  // namespace tarvo
