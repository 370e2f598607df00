// HTTP answers read back from the bytes a connection carried, for the host's tests.
#pragma once

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace varo::test {

struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string Header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// The answers in `wire`, in order; a torn answer ends the list.
inline std::vector<Answer> Answers(std::string wire) {
    std::vector<Answer> out;
    while (wire.rfind("HTTP/1.1 ", 0) == 0) {
        const size_t end = wire.find("\r\n\r\n");
        if (end == std::string::npos) break;
        Answer a;
        a.status = std::stoi(wire.substr(9, 3));
        for (const std::string& line : varo::test::TextLines(wire.substr(0, end))) {
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            if (!value.empty() && value.back() == '\r') value.pop_back();
            a.headers[name] = value.substr(value.find_first_not_of(' '));
        }
        const size_t length =
            a.headers.count("content-length") ? std::stoul(a.headers["content-length"]) : 0;
        a.body = wire.substr(end + 4, length);
        wire.erase(0, end + 4 + length);
        out.push_back(a);
    }
    return out;
}

}  // namespace varo::test
