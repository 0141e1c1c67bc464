#include "tools/service/echo_texts.h"

namespace tarvo::tools {

EchoTexts::EchoTexts(Clock::duration lifetime, std::uint32_t born_stale)
    : lifetime_(lifetime), born_stale_left_(born_stale) {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  random_.seed(seed);
}

std::string EchoTexts::Issue(Clock::time_point now) {
  Prune(now);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  do {
    std::uint64_t bits = random_();
    text.assign(16, '0');
    for (char& c : text) {
      c = kDigits[bits & 0x0F];
      bits >>= 4;
    }
  } while (issued_.count(text) != 0);
  const bool stale = born_stale_left_ > 0;
  if (stale) --born_stale_left_;
  issued_.emplace(text, Issued{now, stale});
  order_.emplace_back(now, text);
  return text;
}

EchoCheck EchoTexts::Check(const std::string& text, Clock::time_point now) {
  const auto it = issued_.find(text);
  if (it == issued_.end()) return EchoCheck::kUnknown;
  if (it->second.born_stale || now - it->second.at > lifetime_)
    return EchoCheck::kStale;
  return EchoCheck::kGood;
}

void EchoTexts::Prune(Clock::time_point now) {
  while (!order_.empty() && (order_.size() >= kMaxEchoTexts ||
                             now - order_.front().first > lifetime_)) {
    issued_.erase(order_.front().second);
    order_.pop_front();
  }
}

}  // namespace tarvo::tools
