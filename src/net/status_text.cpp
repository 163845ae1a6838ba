/*
 * Turns the head of a failed HTTP response into one line of error text. status_error_text picks
 * the client or server label from the status, adds the phrase reason_phrase finds for it, if there
 * is one, and ends with the URL from the head. A 404 starts as "HTTP status client error (404 Not
 * Found) for url (".
 */
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace larkspur::net {
namespace {

// The views point at string literals, so they stay valid after the call. Codes are matched one by
// one, and numbers between them, such as 418, have no phrase.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            // An empty view means that no phrase is known; the caller tests for it.
            return {};
    }
}

}  // namespace

std::string status_error_text(const ResponseHead& head) {
    std::string text = "HTTP status ";
    // Only the boundary at 500 is tested: 499 reads as a client error, 500 as a server error. The
    // wording fits statuses from 400 up, and the range is not checked here.
    text += head.status < 500 ? "client error (" : "server error (";
    text += std::to_string(head.status);
    // The space belongs to the phrase, so a status without one still reads cleanly: 418 gives
    // "client error (418)".
    if (const auto reason = reason_phrase(head.status); !reason.empty()) {
        text += ' ';
        text += reason;
    }
    text += ") for url (" + head.url + ")";
    return text;
}

}  // namespace larkspur::net
