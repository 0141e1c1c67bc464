// The race of connects to the addresses of both families (ConnectFirst), on the steps
// of one connect that each system gives (socket_os.h).
#include <vector>

#include "net/socket.h"
#include "net/socket_os.h"
#include "platform/interrupt.h"

namespace tarvo {
namespace {

std::uint64_t Earliest(std::uint64_t a, std::uint64_t b) { return a < b ? a : b; }

}  // namespace

SocketHandle ConnectFirst(const std::vector<StreamAddress>& addresses, std::uint32_t limit_ms,
                          std::uint64_t deadline_ms, std::size_t* winner,
                          std::vector<ConnectAttempt>* attempts, const WaitNotice* notice) {
  attempts->clear();
  const std::uint64_t start = MonotonicMs();
  const std::uint64_t end = ConnectWaitEndMs(start, limit_ms, deadline_ms);
  std::uint64_t notice_at = notice != nullptr ? start + notice->after_ms : UINT64_MAX;
  std::vector<SocketHandle> sockets;       // one per attempt; invalid once it has ended
  std::vector<SocketHandle> pending;       // the sockets still connecting, for the wait
  std::vector<std::size_t> pending_index;  // their attempts
  SocketHandle connected = kInvalidSocket;
  std::size_t next = 0;
  std::uint64_t next_at = start;
  std::uint64_t now = start;
  const auto end_attempt = [&](std::size_t i, ConnectAttempt::Outcome outcome, int os_error) {
    ConnectAttempt& a = (*attempts)[i];
    a.outcome = outcome;
    a.os_error = os_error;
    a.ms = now - (start + a.started_ms);
    if (outcome == ConnectAttempt::Outcome::kConnected) {
      connected = sockets[i];
      *winner = i;
    } else {
      CloseSocket(&sockets[i]);
    }
    sockets[i] = kInvalidSocket;
  };
  while (connected == kInvalidSocket) {
    // The next attempt, when its time has come or nothing else is under way.
    if (next < addresses.size() && now < end && (now >= next_at || pending.empty())) {
      const std::size_t i = attempts->size();
      ConnectAttempt attempt;
      attempt.address = addresses[next++];
      attempt.started_ms = now - start;
      attempts->push_back(attempt);
      int os_error = 0;
      sockets.push_back(CreateStreamSocket(attempt.address.ip.family, &os_error));
      if (sockets[i] == kInvalidSocket) {
        (*attempts)[i].no_socket = true;
        end_attempt(i, ConnectAttempt::Outcome::kFailed, os_error);
        continue;
      }
      const ConnectStep step = StartConnect(sockets[i], attempt.address, &os_error);
      if (step == kConnectDone) {
        end_attempt(i, ConnectAttempt::Outcome::kConnected, 0);
        break;
      }
      if (step == kConnectFailed) {
        end_attempt(i, ConnectAttempt::Outcome::kFailed, os_error);
        continue;
      }
      pending.push_back(sockets[i]);
      pending_index.push_back(i);
      next_at = now + kNextAttemptDelayMs;
    }
    if (pending.empty()) break;  // every address tried, every attempt failed
    if (now >= end || platform::Interrupted()) break;
    std::uint64_t until = end;
    if (next < addresses.size()) until = Earliest(until, next_at);
    if (now < notice_at) until = Earliest(until, notice_at);
    std::vector<ConnectStep> steps(pending.size(), kConnectPending);
    std::vector<int> errors(pending.size(), 0);
    int wait_error = 0;
    const bool waited = WaitConnects(pending.data(), pending.size(), until, steps.data(),
                                     errors.data(), &wait_error);
    now = MonotonicMs();
    if (now >= notice_at) {
      notice->notify(notice->context);
      notice_at = UINT64_MAX;
    }
    for (std::size_t k = 0; k < pending.size(); ++k) {
      if (!waited) steps[k] = kConnectFailed, errors[k] = wait_error;
      if (steps[k] == kConnectPending) continue;
      const std::size_t i = pending_index[k];
      if (steps[k] == kConnectDone && connected == kInvalidSocket) {
        end_attempt(i, ConnectAttempt::Outcome::kConnected, 0);
      } else if (steps[k] == kConnectFailed) {
        end_attempt(i, ConnectAttempt::Outcome::kFailed, errors[k]);
        next_at = now;  // a failure starts the next attempt at once
      }
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < pending.size(); ++k) {
      if (sockets[pending_index[k]] == kInvalidSocket) continue;
      pending[kept] = pending[k];
      pending_index[kept++] = pending_index[k];
    }
    pending.resize(kept);
    pending_index.resize(kept);
  }
  now = MonotonicMs();
  for (std::size_t i : pending_index) {
    if (sockets[i] == kInvalidSocket) continue;
    end_attempt(i,
                connected != kInvalidSocket ? ConnectAttempt::Outcome::kAbandoned
                                            : ConnectAttempt::Outcome::kTimedOut,
                0);
  }
  return connected;
}

}  // namespace tarvo
