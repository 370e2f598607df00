// The OpenAPI 3.1 document of the HTTP API that `serve` answers, made from the loaded
// module's API table and from the parameter table below, so the two are written once: the
// table rows give the paths, the parameter table gives each method's parameters, an example
// request and the answer it gets. Relies on JsonCpp and on the format-template words of
// IsJsonMatchFormat (varo/webapi.h), which the handlers check their parameters with.
#pragma once

#include <varo/webapi.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varo::host {

// What one API method takes and answers, as the documentation gives it.
//
// `params` is JSON text in the words of IsJsonMatchFormat ("string", "bool", "uint", "int",
// "double", "array", "object", nested objects), with two additions for the document: a word
// ending in "?" marks a member that may be left out, and "array<WORD>" an array whose
// elements are WORD. It is one object, or an array of objects when a request must match at
// least one of them (server "set": an "ipv4" part, an "ipv6" part or both).
// `example` is a parameter object that the method accepts; `answer` is the compact answer
// line `serve` gives to it on a root with no configuration and the service script stubbed.
struct MethodDoc {
    const char* api;
    int64_t version;
    const char* method;
    const char* summary;
    const char* params;
    const char* example;
    const char* answer;
};

// The documented methods of the DHCP server module, in the order of its API table.
const std::vector<MethodDoc>& MethodDocs();

// The documentation row of (api, version, method), or null.
const MethodDoc* FindMethodDoc(const std::string& api, int64_t version, const std::string& method);

// The format template of IsJsonMatchFormat that every request matching `format` (one object
// of a MethodDoc's `params`) matches: the optional members left out and "array<WORD>" made
// "array". Empty when `format` is not such an object.
std::string RequiredFormat(const Json::Value& format);

// The OpenAPI 3.1 document (JSON text) of every row of `table` (ended by its all-zero row;
// null gives a document without API paths), with the host's own paths /webapi/openapi.json
// and /metrics. A row without a MethodDoc is documented as taking any parameter object.
// The reading methods "get" and "list" also get the GET form with the `params` query field.
std::string OpenApiDocument(const APITableEntry* table);

}  // namespace varo::host
