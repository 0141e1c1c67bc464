// The echo texts the service hands out in its answers to hellos. A host sends
// the text back in every later request; the service answers a request whose
// text it did not hand out, or handed out longer ago than the lifetime, with
// status 100, which makes the host send a new hello and repeat the request.
//
// Texts are kept in the order they were handed out, so that expired ones are
// dropped from the front; beyond kMaxEchoTexts the oldest are dropped too (they
// then count as unknown, which a host handles the same way). Not thread-safe:
// the service uses it from its one event-loop thread.
#ifndef TARVO_TOOLS_SERVICE_ECHO_TEXTS_H_
#define TARVO_TOOLS_SERVICE_ECHO_TEXTS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <unordered_map>

namespace tarvo::tools {

inline constexpr std::size_t kMaxEchoTexts = 100000;

enum class EchoCheck { kGood, kUnknown, kStale };

class EchoTexts {
 public:
  using Clock = std::chrono::steady_clock;

  // Texts live for `lifetime`. The first `born_stale` texts handed out are
  // stale from the start: a test knob that lets a host meet the re-hello path
  // on its first request, without waiting for a lifetime to pass.
  EchoTexts(Clock::duration lifetime, std::uint32_t born_stale);

  // A new text (16 lowercase hexadecimal digits, unpredictable) handed out at
  // `now`.
  std::string Issue(Clock::time_point now);

  // Whether `text` came back in time.
  EchoCheck Check(const std::string& text, Clock::time_point now);

 private:
  struct Issued {
    Clock::time_point at;
    bool born_stale;
  };

  void Prune(Clock::time_point now);

  Clock::duration lifetime_;
  std::uint32_t born_stale_left_;
  std::mt19937_64 random_;
  std::deque<std::pair<Clock::time_point, std::string>> order_;
  std::unordered_map<std::string, Issued> issued_;
};

}  // namespace tarvo::tools

#endif  // TARVO_TOOLS_SERVICE_ECHO_TEXTS_H_
