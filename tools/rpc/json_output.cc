/*
 * Builds each answer as an ordered JSON object and serializes it through Line, so keys appear in
 * the order they are assigned and invalid UTF-8 never makes the output throw. Results of library
 * calls pass through AddResult first, which puts the code and any error ahead of the query's own
 * fields. WithRoute and WithSigned work on a finished line instead: they parse it, append their
 * keys and serialize it again, so the order they are applied in is the order of their keys.
 */
#include "tools/rpc/json_output.h"

#include <nlohmann/json.hpp>

#include "tools/rpc/hex.h"
#include "tools/rpc/result_text.h"

namespace tarvo::tools {
namespace {

using Json = nlohmann::ordered_json;

std::string Line(const Json& object) {
  // Bytes that are not UTF-8 become U+FFFD rather than an exception.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void AddResult(Json* object, std::int32_t result, const std::string& detail) {
  (*object)["library_code"] = result;
  // Returning here keeps a stale `detail` passed along with a success out of the object.
  if (result == 0) return;
  (*object)["error"] = ResultCodeMeaning(result);
  if (!detail.empty()) (*object)["detail"] = detail;
}

}  // namespace

std::string AddrJson(const AddrQuery& query, std::int32_t result, const std::uint8_t* address,
                     std::uint32_t size, const std::string& detail, std::uint32_t status) {
  Json object;
  AddResult(&object, result, detail);
  object["kind"] = query.kind;
  // Kinds 1 and 7 match neither branch and so carry no argument.
  if (query.kind >= 2 && query.kind <= 6) {
    object["number"] = query.number;
  } else if (query.kind >= 8) {
    object["text"] = query.value;
  }
  if (result == 0) {
    // A size of 0 gives "" without reading `address`.
    object["address"] =
        size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(address), size);
  }
  if (status != 0) object["status"] = status;
  return Line(object);
}

std::string ReplyJson(std::uint32_t command, std::uint32_t status, std::uint32_t body_type,
                      const std::string& body) {
  Json object;
  object["command"] = command;
  object["status"] = status;
  object["body_type"] = body_type;
  // Counts the body's bytes, not the digits below: a length of 3 goes with six digits.
  object["length"] = body.size();
  object["body"] = ToHex(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  return Line(object);
}

std::string WithRoute(const std::string& object_line, const std::string& route,
                      const std::string& source) {
  if (route.empty()) return object_line;
  // With exceptions off, text that does not parse gives a discarded value; that is not an object,
  // so the line is returned untouched.
  Json object = Json::parse(object_line, nullptr, false);
  if (!object.is_object()) return object_line;
  object["route"] = route;
  if (!source.empty()) object["route_source"] = source;
  return Line(object);
}

std::string WithSigned(const std::string& object_line, bool verified) {
  Json object = Json::parse(object_line, nullptr, false);
  if (!object.is_object()) return object_line;
  object["signed"] = verified;
  return Line(object);
}

std::string ToolErrorJson(int exit_code, const std::string& message) {
  Json object;
  object["exit_code"] = exit_code;
  object["error"] = message;
  return Line(object);
}

std::string MachineIdJson(const std::string& machine_id, const std::string& store_file) {
  Json object;
  object["machine_id"] = machine_id;
  // Both branches are wrapped in Json because the conditional needs one common type for null and a
  // string.
  object["store_file"] = store_file.empty() ? Json(nullptr) : Json(store_file);
  return Line(object);
}

std::string FailureJson(std::int32_t result, const std::string& detail) {
  Json object;
  AddResult(&object, result, detail);
  return Line(object);
}

}  // namespace tarvo::tools
