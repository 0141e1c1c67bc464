// The challenges a proxy sends with its 407: what its "Proxy-Authenticate" fields offer,
// read into schemes and their tokens, and a lookup of one scheme among them. Pure
// functions over texts; no state, thread-safe.
#ifndef TARVO_PROXY_CHALLENGE_H_
#define TARVO_PROXY_CHALLENGE_H_

#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// One challenge: its scheme as the proxy wrote it ("NTLM", "basic"), and the token68
// that follows the scheme ("TlRMTVNTUAACAAAA...", a handshake's next step), empty when
// what follows is none (Basic's "realm=..." parameters, or nothing at all).
struct Challenge {
  std::string scheme;
  std::string token;
};

// The challenges of "Proxy-Authenticate" field values, given one value per line in the
// order they came, in the order they appear. A value may hold several items, separated
// by commas outside double quotes ('Basic realm="a, b", NTLM' is two); blanks around an
// item are skipped and empty items dropped. An item is a challenge: its scheme up to
// its first blank, then its token when the rest (blanks skipped) is a token68 (base64
// characters, then "=" padding). An item without a blank is a scheme alone, unless it
// holds "=": then it is a parameter of the challenge before it ("realm=x") and no
// challenge. A quote never reaches past its line: an item still inside one at the end
// of its line is dropped, and the next line is read afresh. Never fails; a text with
// nothing in it gives none.
std::vector<Challenge> ParseChallenges(std::string_view field_values);

// The first challenge of `challenges` whose scheme is `scheme` (ASCII letter case
// ignored), or null when none is. The pointer is into `challenges`.
const Challenge* Offered(const std::vector<Challenge>& challenges, std::string_view scheme);

}  // namespace tarvo

#endif  // TARVO_PROXY_CHALLENGE_H_
