/*
 * Turns an HTTP status code into a short lowercase phrase: the exact phrase from a fixed table
 * when the code is listed, otherwise a phrase for its hundreds class.
 */
#include "platform/HttpStatus.h"

#include <map>

namespace quarra {

std::string localizedStringForStatusCode(int statusCode) {
    // Never destroyed: a reply may still be described while the process exits.
    static const auto& phrases = *new std::map<int, const char*>{
        {100, "continue"},
        {101, "switching protocols"},
        {200, "no error"},
        {201, "created"},
        {202, "accepted"},
        {203, "non-authoritative information"},
        {204, "no content"},
        {205, "reset content"},
        {206, "partial content"},
        {300, "multiple choices"},
        {301, "moved permanently"},
        {302, "found"},
        {303, "see other"},
        {304, "not modified"},
        {305, "needs proxy"},
        {307, "temporarily redirected"},
        {308, "permanently redirected"},
        {400, "bad request"},
        {401, "unauthorized"},
        {402, "payment required"},
        {403, "forbidden"},
        {404, "not found"},
        {405, "method not allowed"},
        {406, "unacceptable"},
        {407, "proxy authentication required"},
        {408, "request timed out"},
        {409, "conflict"},
        {410, "no longer exists"},
        {411, "length required"},
        {412, "precondition failed"},
        {413, "request too large"},
        {414, "requested URL too long"},
        {415, "unsupported media type"},
        {416, "requested range not satisfiable"},
        {417, "expectation failed"},
        {422, "unprocessable entity"},
        {429, "too many requests"},
        {500, "internal server error"},
        {501, "unimplemented"},
        {502, "bad gateway"},
        {503, "service unavailable"},
        {504, "gateway timed out"},
        {505, "unsupported version"},
    };

    // A listed code wins over its class, so 404 gives "not found" rather than "client error".
    if (auto it = phrases.find(statusCode); it != phrases.end())
        return it->second;
    // Integer division picks the class: 418 is not listed and 418 / 100 = 4, so it reads "client
    // error"; 599 gives 5 and reads "server error".
    switch (statusCode / 100) {
        case 1:
            return "informational";
        case 2:
            return "success";
        case 3:
            return "redirected";
        case 4:
            return "client error";
        case 5:
            return "server error";
        // Codes below 100 or from 600 up land here, and so do negative codes, since -150 / 100 =
        // -1.
        default:
            return "server error";
    }
}

}  // namespace quarra
