// The OpenAPI 3.1 document of the HTTP API that `serve` answers, made from the loaded
// module's API table, from each method's parameter description (webapi/include/api_params.h,
// which the handlers' format checks read too) and from the documentation rows below: the
// table rows give the paths, the parameter descriptions the request schemas with their
// constraints, the rows here a summary, an example request taken from the demo root, the
// answer it gets there and the schema of the answer's data. The host's own extensions are
// documented with them: the refusal's "reason" member, the ETag of the stored state and the
// If-Match precondition (412) of the configuration and reservation writes.
#pragma once

#include <varo/webapi.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varo::host {

// What one API method answers, as the documentation gives it.
//
// `example` is a parameter object the method accepts on the demo root
// (system/demo-seed.sh); `answer` is the compact answer line `serve` gives to it there (a
// remaining time "D,H,M" of a lease is whatever the clock makes it); `data` names the
// component schema of a success answer's data, or is null for methods that answer null.
struct MethodDoc {
    const char* api;
    int64_t version;
    const char* method;
    const char* summary;
    const char* description;
    const char* example;
    const char* answer;
    const char* data;
};

// The documented methods of the DHCP server module, in the order of its API table.
const std::vector<MethodDoc>& MethodDocs();

// The documentation row of (api, version, method), or null.
const MethodDoc* FindMethodDoc(const std::string& api, int64_t version, const std::string& method);

// The format template of IsJsonMatchFormat that every request matching `format` (one object
// of a method's parameter description) matches: the optional members left out, "array<WORD>"
// and [{...}] made "array". Empty when `format` is not such an object.
std::string RequiredFormat(const Json::Value& format);

// The OpenAPI 3.1 document (JSON text) of every row of `table` (ended by its all-zero row;
// null gives a document without API paths), with the host's own paths /webapi/openapi.json
// and /metrics. A row without a description is documented as taking any parameter object.
// The reading methods "get" and "list" also get the GET form with the `params` query field.
std::string OpenApiDocument(const APITableEntry* table);

}  // namespace varo::host
