/*
 * Defines the HTTP words as string constants, grouped by namespace, and maps a status code to its
 * reason phrase. The header declares the constants extern, and including it here is what gives
 * them external linkage: a namespace-scope const is otherwise private to its file, and other users
 * would fail to link. reason_phrase() copies nothing; it hands out references to the phrase
 * constants or to one file-local empty string. A new phrase therefore needs a declaration in the
 * header, a definition here and a case in the switch.
 */
#include "http/vocabulary.h"

namespace kelo {
namespace http {

// Definitions in declaration order: within this file that is also the order of creation
// at load and the reverse of the order of destruction at unload.

namespace verb {
// HTTP method names are case-sensitive, so the capitals are part of each word and must not be
// changed.
const std::string connect = "CONNECT";
const std::string copy = "COPY";
// The trailing underscore is there because delete is a C++ keyword; it is not part of the text.
// The same holds for field::if_ and phrase::continue_.
const std::string delete_ = "DELETE";
const std::string get = "GET";
const std::string head = "HEAD";
const std::string index = "INDEX";
const std::string lock = "LOCK";
// The method name has a hyphen, which an identifier cannot contain, so the constant uses an
// underscore instead.
const std::string m_post = "M-POST";
const std::string mkcol = "MKCOL";
const std::string move = "MOVE";
const std::string options = "OPTIONS";
const std::string post = "POST";
const std::string propfind = "PROPFIND";
const std::string proppatch = "PROPPATCH";
const std::string put = "PUT";
const std::string trace = "TRACE";
const std::string unlock = "UNLOCK";
}  // namespace verb

namespace field {
// These are bare names without colon or blank; code that writes a header line has to add the
// separator itself.
const std::string accept = "Accept";
const std::string accept_charset = "Accept-Charset";
const std::string accept_encoding = "Accept-Encoding";
const std::string accept_language = "Accept-Language";
const std::string accept_ranges = "Accept-Ranges";
const std::string age = "Age";
const std::string allow = "Allow";
const std::string authentication = "Authentication";
const std::string authorization = "Authorization";
const std::string cache_control = "Cache-Control";
const std::string connection = "Connection";
const std::string content_base = "Content-Base";
const std::string content_encoding = "Content-Encoding";
const std::string content_language = "Content-Language";
const std::string content_length = "Content-Length";
const std::string content_location = "Content-Location";
const std::string content_md5 = "Content-MD5";
const std::string content_range = "Content-Range";
const std::string content_transfer_encoding = "Content-Transfer-Encoding";
const std::string content_type = "Content-Type";
const std::string cookie = "Cookie";
const std::string date = "Date";
const std::string dav = "DAV";
const std::string depth = "Depth";
const std::string derived_from = "Derived-From";
const std::string destination = "Destination";
// The HTTP standard writes this name as ETag. Field names are compared without regard to case, so
// both spellings mean the same field, but a case-sensitive comparison would tell them apart.
const std::string etag = "Etag";
const std::string expect = "Expect";
const std::string expires = "Expires";
const std::string forwarded = "Forwarded";
const std::string from = "From";
const std::string host = "Host";
const std::string if_ = "If";
const std::string if_match = "If-Match";
const std::string if_match_any = "If-Match-Any";
const std::string if_modified_since = "If-Modified-Since";
const std::string if_none_match = "If-None-Match";
const std::string if_none_match_any = "If-None-Match-Any";
const std::string if_range = "If-Range";
const std::string if_unmodified_since = "If-Unmodified-Since";
// This is the name of a header field; token::keep_alive is the separate constant for use as a
// connection token. vocabulary_test requires the two texts to be equal, so a change to one needs
// the same change to the other.
const std::string keep_alive = "Keep-Alive";
const std::string last_modified = "Last-Modified";
const std::string lock_token = "Lock-Token";
const std::string link = "Link";
const std::string location = "Location";
const std::string max_forwards = "Max-Forwards";
const std::string message_id = "Message-Id";
const std::string mime = "Mime";
const std::string overwrite = "Overwrite";
const std::string pragma = "Pragma";
const std::string proxy_authenticate = "Proxy-Authenticate";
const std::string proxy_authorization = "Proxy-Authorization";
const std::string proxy_connection = "Proxy-Connection";
const std::string range = "Range";
// The single "r" in the middle is the spelling HTTP itself uses. Correcting it to the dictionary
// word would name a different field.
const std::string referer = "Referer";
const std::string retry_after = "Retry-After";
const std::string server = "Server";
const std::string set_cookie = "Set-Cookie";
const std::string set_cookie2 = "Set-Cookie2";
const std::string status_uri = "Status-URI";
// A field of its own: TE states which transfer codings the sender will accept in a response, while
// Transfer-Encoding states what was applied to the message carrying it.
const std::string te = "TE";
const std::string title = "Title";
const std::string timeout = "Timeout";
const std::string trailer = "Trailer";
const std::string transfer_encoding = "Transfer-Encoding";
const std::string uri = "URI";
const std::string upgrade = "Upgrade";
const std::string user_agent = "User-Agent";
const std::string vary = "Vary";
const std::string version = "Version";
const std::string www_authenticate = "WWW-Authenticate";
const std::string warning = "Warning";
}  // namespace field

namespace phrase {
// The phrases follow ascending status codes, the same order as the cases in reason_phrase(), which
// makes a gap easy to spot when the two lists are compared.
const std::string continue_ = "Continue";
const std::string switching_protocols = "Switching Protocols";
const std::string ok = "OK";
const std::string created = "Created";
const std::string accepted = "Accepted";
const std::string non_authoritative_information = "Non-Authoritative Information";
const std::string no_content = "No Content";
const std::string reset_content = "Reset Content";
const std::string partial_content = "Partial Content";
const std::string multiple_choices = "Multiple Choices";
const std::string moved_permanently = "Moved Permanently";
const std::string found = "Found";
const std::string see_other = "See Other";
const std::string not_modified = "Not Modified";
const std::string use_proxy = "Use Proxy";
// Belongs to 307. There is no constant for 306, so that code ends in the default branch of
// reason_phrase().
const std::string temporary_redirect = "Temporary Redirect";
const std::string bad_request = "Bad Request";
const std::string unauthorized = "Unauthorized";
const std::string payment_required = "Payment Required";
const std::string forbidden = "Forbidden";
const std::string not_found = "Not Found";
const std::string method_not_allowed = "Method Not Allowed";
const std::string not_acceptable = "Not Acceptable";
const std::string proxy_authentication_required = "Proxy Authentication Required";
// The text says "Time-out" although the identifier says timeout, and gateway_timeout does the
// same. Code that compares phrases must use the constant, not a retyped word.
const std::string request_timeout = "Request Time-out";
const std::string conflict = "Conflict";
const std::string gone = "Gone";
const std::string length_required = "Length Required";
const std::string precondition_failed = "Precondition Failed";
const std::string request_entity_too_large = "Request Entity Too Large";
const std::string request_uri_too_large = "Request-URI Too Large";
const std::string unsupported_media_type = "Unsupported Media Type";
const std::string requested_range_not_satisfiable = "Requested Range Not Satisfiable";
const std::string expectation_failed = "Expectation Failed";
const std::string internal_server_error = "Internal Server Error";
const std::string not_implemented = "Not Implemented";
const std::string bad_gateway = "Bad Gateway";
const std::string service_unavailable = "Service Unavailable";
const std::string gateway_timeout = "Gateway Time-out";
// Only the first two words are capitalised, unlike the other phrases; vocabulary_test compares
// this text exactly.
const std::string http_version_not_supported = "HTTP Version not supported";
// No case below selects this marker. A caller that wants visible text for an unlisted code must
// test for an empty phrase and substitute it.
const std::string unknown = "???";
}  // namespace phrase

namespace protocol {
// The complete version text, protocol name and slash included, with no surrounding blanks or line
// end.
const std::string http_1_0 = "HTTP/1.0";
const std::string http_1_1 = "HTTP/1.1";
}  // namespace protocol

namespace coding {
// In HTTP, identity means the body is sent unchanged, and chunked means it is sent as a series of
// pieces, each preceded by its size.
const std::string identity = "identity";
const std::string chunked = "chunked";
}  // namespace coding

namespace token {
// Equal in text to field::keep_alive but a distinct object, so compare the two by value and not by
// address.
const std::string keep_alive = "Keep-Alive";
// Connection options are case-insensitive in HTTP, so a received "close" means the same but does
// not equal this string in a plain comparison.
const std::string close = "Close";
}  // namespace token

namespace {
// What reason_phrase() returns for a code without a phrase.
const std::string no_phrase;
}  // namespace

// The result is a reference, so each branch must name an object that outlives the call. Returning
// a literal such as "" would build a temporary string and leave the caller with a dangling
// reference.
const std::string& reason_phrase(std::int32_t status_code) {
  // Only exact codes match; there is no fallback to the class of a code. 404 gives "Not Found",
  // while 418 does not borrow the phrase of 400.
  switch (status_code) {
    case 100: return phrase::continue_;
    case 101: return phrase::switching_protocols;
    case 200: return phrase::ok;
    case 201: return phrase::created;
    case 202: return phrase::accepted;
    case 203: return phrase::non_authoritative_information;
    case 204: return phrase::no_content;
    case 205: return phrase::reset_content;
    case 206: return phrase::partial_content;
    case 300: return phrase::multiple_choices;
    case 301: return phrase::moved_permanently;
    case 302: return phrase::found;
    case 303: return phrase::see_other;
    case 304: return phrase::not_modified;
    case 305: return phrase::use_proxy;
    case 307: return phrase::temporary_redirect;
    case 400: return phrase::bad_request;
    case 401: return phrase::unauthorized;
    case 402: return phrase::payment_required;
    case 403: return phrase::forbidden;
    case 404: return phrase::not_found;
    case 405: return phrase::method_not_allowed;
    case 406: return phrase::not_acceptable;
    case 407: return phrase::proxy_authentication_required;
    case 408: return phrase::request_timeout;
    case 409: return phrase::conflict;
    case 410: return phrase::gone;
    case 411: return phrase::length_required;
    case 412: return phrase::precondition_failed;
    case 413: return phrase::request_entity_too_large;
    case 414: return phrase::request_uri_too_large;
    case 415: return phrase::unsupported_media_type;
    case 416: return phrase::requested_range_not_satisfiable;
    case 417: return phrase::expectation_failed;
    case 500: return phrase::internal_server_error;
    case 501: return phrase::not_implemented;
    case 502: return phrase::bad_gateway;
    case 503: return phrase::service_unavailable;
    case 504: return phrase::gateway_timeout;
    case 505: return phrase::http_version_not_supported;
    // Takes 306, negative values and everything else unlisted, up to both ends of the 32-bit
    // range. They share one object that has no name outside this file, so callers recognise the
    // case with empty().
    default: return no_phrase;
  }
}

}  // namespace http
}  // namespace kelo
