// The fixed vocabulary of HTTP protocol words: request methods, field names, status
// reason phrases, protocol versions, transfer codings and connection tokens. Every place
// in the library that writes a protocol word takes it from here, so that each word is
// spelt one way everywhere. Each word is a named constant; nothing indexes them by
// position and there is no list of them.
//
// Lifetime: the constants are created while the module loads (in the order declared
// here) and destroyed in reverse order when it unloads. They are never modified, so any
// thread may read them without locking. Like every namespace-scope object, they must not
// be read from another translation unit's static initialiser.
#ifndef TARVO_HTTP_VOCABULARY_H_
#define TARVO_HTTP_VOCABULARY_H_

#include <cstdint>
#include <string>

namespace kelo {
namespace http {

// Request methods.
namespace verb {
extern const std::string connect;    // "CONNECT"
extern const std::string copy;       // "COPY"
extern const std::string delete_;    // "DELETE"
extern const std::string get;        // "GET"
extern const std::string head;       // "HEAD"
extern const std::string index;      // "INDEX"
extern const std::string lock;       // "LOCK"
extern const std::string m_post;     // "M-POST"
extern const std::string mkcol;      // "MKCOL"
extern const std::string move;       // "MOVE"
extern const std::string options;    // "OPTIONS"
extern const std::string post;       // "POST"
extern const std::string propfind;   // "PROPFIND"
extern const std::string proppatch;  // "PROPPATCH"
extern const std::string put;        // "PUT"
extern const std::string trace;      // "TRACE"
extern const std::string unlock;     // "UNLOCK"
}  // namespace verb

// Header field names, written with the letter case shown; lookups in a field store
// ignore case (header.h).
namespace field {
extern const std::string accept;                     // "Accept"
extern const std::string accept_charset;             // "Accept-Charset"
extern const std::string accept_encoding;            // "Accept-Encoding"
extern const std::string accept_language;            // "Accept-Language"
extern const std::string accept_ranges;              // "Accept-Ranges"
extern const std::string age;                        // "Age"
extern const std::string allow;                      // "Allow"
extern const std::string authentication;             // "Authentication"
extern const std::string authorization;              // "Authorization"
extern const std::string cache_control;              // "Cache-Control"
extern const std::string connection;                 // "Connection"
extern const std::string content_base;               // "Content-Base"
extern const std::string content_encoding;           // "Content-Encoding"
extern const std::string content_language;           // "Content-Language"
extern const std::string content_length;             // "Content-Length"
extern const std::string content_location;           // "Content-Location"
extern const std::string content_md5;                // "Content-MD5"
extern const std::string content_range;              // "Content-Range"
extern const std::string content_transfer_encoding;  // "Content-Transfer-Encoding"
extern const std::string content_type;               // "Content-Type"
extern const std::string cookie;                     // "Cookie"
extern const std::string date;                       // "Date"
extern const std::string dav;                        // "DAV"
extern const std::string depth;                      // "Depth"
extern const std::string derived_from;               // "Derived-From"
extern const std::string destination;                // "Destination"
extern const std::string etag;                       // "Etag"
extern const std::string expect;                     // "Expect"
extern const std::string expires;                    // "Expires"
extern const std::string forwarded;                  // "Forwarded"
extern const std::string from;                       // "From"
extern const std::string host;                       // "Host"
extern const std::string if_;                        // "If"
extern const std::string if_match;                   // "If-Match"
extern const std::string if_match_any;               // "If-Match-Any"
extern const std::string if_modified_since;          // "If-Modified-Since"
extern const std::string if_none_match;              // "If-None-Match"
extern const std::string if_none_match_any;          // "If-None-Match-Any"
extern const std::string if_range;                   // "If-Range"
extern const std::string if_unmodified_since;        // "If-Unmodified-Since"
extern const std::string keep_alive;                 // "Keep-Alive"
extern const std::string last_modified;              // "Last-Modified"
extern const std::string lock_token;                 // "Lock-Token"
extern const std::string link;                       // "Link"
extern const std::string location;                   // "Location"
extern const std::string max_forwards;               // "Max-Forwards"
extern const std::string message_id;                 // "Message-Id"
extern const std::string mime;                       // "Mime"
extern const std::string overwrite;                  // "Overwrite"
extern const std::string pragma;                     // "Pragma"
extern const std::string proxy_authenticate;         // "Proxy-Authenticate"
extern const std::string proxy_authorization;        // "Proxy-Authorization"
extern const std::string proxy_connection;           // "Proxy-Connection"
extern const std::string range;                      // "Range"
extern const std::string referer;                    // "Referer"
extern const std::string retry_after;                // "Retry-After"
extern const std::string server;                     // "Server"
extern const std::string set_cookie;                 // "Set-Cookie"
extern const std::string set_cookie2;                // "Set-Cookie2"
extern const std::string status_uri;                 // "Status-URI"
extern const std::string te;                         // "TE"
extern const std::string title;                      // "Title"
extern const std::string timeout;                    // "Timeout"
extern const std::string trailer;                    // "Trailer"
extern const std::string transfer_encoding;          // "Transfer-Encoding"
extern const std::string uri;                        // "URI"
extern const std::string upgrade;                    // "Upgrade"
extern const std::string user_agent;                 // "User-Agent"
extern const std::string vary;                       // "Vary"
extern const std::string version;                    // "Version"
extern const std::string www_authenticate;           // "WWW-Authenticate"
extern const std::string warning;                    // "Warning"
}  // namespace field

// Status reason phrases, one per known status code; reason_phrase() selects them.
namespace phrase {
extern const std::string continue_;                        // 100 "Continue"
extern const std::string switching_protocols;              // 101
extern const std::string ok;                               // 200 "OK"
extern const std::string created;                          // 201
extern const std::string accepted;                         // 202
extern const std::string non_authoritative_information;    // 203
extern const std::string no_content;                       // 204
extern const std::string reset_content;                    // 205
extern const std::string partial_content;                  // 206
extern const std::string multiple_choices;                 // 300
extern const std::string moved_permanently;                // 301
extern const std::string found;                            // 302
extern const std::string see_other;                        // 303
extern const std::string not_modified;                     // 304
extern const std::string use_proxy;                        // 305
extern const std::string temporary_redirect;               // 307
extern const std::string bad_request;                      // 400
extern const std::string unauthorized;                     // 401
extern const std::string payment_required;                 // 402
extern const std::string forbidden;                        // 403
extern const std::string not_found;                        // 404
extern const std::string method_not_allowed;               // 405
extern const std::string not_acceptable;                   // 406
extern const std::string proxy_authentication_required;    // 407
extern const std::string request_timeout;                  // 408 "Request Time-out"
extern const std::string conflict;                         // 409
extern const std::string gone;                             // 410
extern const std::string length_required;                  // 411
extern const std::string precondition_failed;              // 412
extern const std::string request_entity_too_large;         // 413
extern const std::string request_uri_too_large;            // 414 "Request-URI Too Large"
extern const std::string unsupported_media_type;           // 415
extern const std::string requested_range_not_satisfiable;  // 416
extern const std::string expectation_failed;               // 417
extern const std::string internal_server_error;            // 500
extern const std::string not_implemented;                  // 501
extern const std::string bad_gateway;                      // 502
extern const std::string service_unavailable;              // 503
extern const std::string gateway_timeout;                  // 504 "Gateway Time-out"
extern const std::string http_version_not_supported;       // 505 "HTTP Version not supported"
// "???": kept with the phrases for callers; reason_phrase() never returns it.
extern const std::string unknown;
}  // namespace phrase

// Protocol versions.
namespace protocol {
extern const std::string http_1_0;  // "HTTP/1.0"
extern const std::string http_1_1;  // "HTTP/1.1"
}  // namespace protocol

// Transfer codings.
namespace coding {
extern const std::string identity;  // "identity"
extern const std::string chunked;   // "chunked"
}  // namespace coding

// Connection tokens. token::keep_alive has the same text as field::keep_alive.
namespace token {
extern const std::string keep_alive;  // "Keep-Alive"
extern const std::string close;       // "Close"
}  // namespace token

// Returns the reason-phrase constant of `status_code`: one of the phrase:: constants for
// the 40 codes listed there, and a reference to an empty constant text for any other
// code (306, 0, negative codes, codes above 505, ...). Never null; the reference stays
// valid until the module unloads.
const std::string& reason_phrase(std::int32_t status_code);

}  // namespace http
}  // namespace kelo

#endif  // TARVO_HTTP_VOCABULARY_H_
