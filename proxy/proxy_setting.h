// Proxy settings as texts: the host's setting, curl's environment variables, the
// bypass lists of the Windows Internet settings, and the answers of a proxy
// auto-config script. Pure functions over texts; no state, thread-safe.
#ifndef TARVO_PROXY_PROXY_SETTING_H_
#define TARVO_PROXY_PROXY_SETTING_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo {

// One HTTP proxy: where it listens, and the Basic (or NTLM, Negotiate) credentials to
// give it, decoded. An empty user means none.
struct ProxyEndpoint {
  std::string host;  // a name or a dotted-quad address, never empty
  std::uint16_t port = 80;
  std::string user;  // may be "DOMAIN\\user" for NTLM and Negotiate
  std::string password;
  bool has_credentials() const { return !user.empty(); }
};

// What a proxy setting asks for.
enum class ProxyChoice {
  kAutomatic,  // no setting: the environment, then the system's settings decide
  kDirect,     // no proxy
  kProxy,      // the one in `proxy`
};
struct ProxySetting {
  ProxyChoice choice = ProxyChoice::kAutomatic;
  ProxyEndpoint proxy;
};

// Parses a setting: null is kAutomatic; "" and "direct" (any case) are kDirect;
// otherwise "[http://][user[:password]@]host[:port][/]" with a percent-encoded user and
// password, port 1 to 65535 (80 when none is given). False, with *out unchanged, for
// anything else: another scheme, an empty host or user, a host with a blank, control
// byte or character outside names and addresses, a bad port or percent escape.
bool ParseProxySetting(const char* text, ProxySetting* out);

// As ParseProxySetting for a proxy named in the environment or in the system's
// settings ("host:port", "http://host:port", with credentials or without); false for
// "direct" and the empty text, which name no proxy.
bool ParseProxyEndpoint(const std::string& text, ProxyEndpoint* out);

// Whether `server` is in the curl-style list `no_proxy`: comma-separated entries
// (blanks around them ignored, letter case ignored); "*" matches every server; a
// name matches itself and its subdomains, with or without a leading dot ("example.com"
// and ".example.com" both match "a.example.com" and "example.com"); an IPv4 address or
// a CIDR range ("10.0.0.0/8") matches a dotted-quad server in it.
bool NoProxyMatches(const std::string& no_proxy, const std::string& server);

// Whether `server` is in a Windows bypass list: entries separated by ';' (blanks and
// commas accepted too), letter case ignored; "<local>" matches a name without a dot;
// "*" in an entry matches any run of characters ("*.corp.example", "10.*"); an entry
// with a scheme ("http://host") is matched by its host.
bool BypassListMatches(const std::string& bypass, const std::string& server);

// One entry of a proxy list: a proxy, or a direct connection.
struct ProxyListEntry {
  bool direct = false;
  ProxyEndpoint proxy;  // when not direct
};

// Parses a proxy list as a PAC script or WinHTTP gives it, in order:
// "PROXY a:3128; PROXY b:8080; DIRECT", or WinHTTP's "a:3128;b:8080" (blanks or ';'
// between entries, "http=host:port" entries taken, those for other schemes skipped).
// Entries the library cannot use (SOCKS, HTTPS) are skipped. False when no entry is
// left.
bool ParseProxyList(const std::string& list, std::vector<ProxyListEntry>* out);

// "host:port" of a proxy, for the trace and the tools (never its credentials).
std::string ProxyAddressText(const ProxyEndpoint& proxy);

// "user:password" encoded for a "Proxy-Authorization: Basic" field.
std::string BasicCredentials(const ProxyEndpoint& proxy);

}  // namespace tarvo

#endif  // TARVO_PROXY_PROXY_SETTING_H_
