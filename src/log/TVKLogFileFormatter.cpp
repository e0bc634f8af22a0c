#include "log/TVKLogFileFormatter.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <mutex>
#include <unordered_map>

#include "auth/TVKQuarraAuthManager.h"
#include "platform/Device.h"
#include "platform/Hex.h"
#include "platform/Utf8.h"
#include "quarra/Url.h"
#include "storage/crypt/TVKQuarraCryptManager.h"

namespace quarra {
namespace {

// Names under which a secret travels, spelled so that the first letter picks the branch:
// password, passwd, passcode, pwd, access_token, auth_token, authorization, authorization_code,
// assertion, refresh_token, id_token, id_token_hint, token, code_verifier, client_secret,
// device_code, secret, session_id (each "_" optional, a session id's also a "-").
#define TVK_SECRET_KEYS                                                                           \
    "p(?:ass(?:word|wd|code)|wd)|a(?:ccess_?token|uth(?:_?token|orization(?:_?code)?)|ssertion)|" \
    "refresh_?token|id_?token(?:_?hint)?|token|c(?:ode_?verifier|lient_?secret)|device_?code|"    \
    "s(?:ecret|ession[_\\-]?id)"
// A key that ends in one of those names ("new_password", "newPassword"). "code" counts only on its
// own and only as a form or quoted key: "error code: -2" is no secret.
#define TVK_PREFIX "[A-Za-z0-9_\\-]*?"
// A doubly encoded form or query ("%26code%3D...") puts the digits of its separator before it.
#define TVK_PREFIXED_KEY TVK_PREFIX "(?:" TVK_SECRET_KEYS ")|(?:(?<=%)(?:2[36]|3F))?+code"
// Where a key may begin: not inside a word, a dash counting as part of one.
#define TVK_WORD_START "(?<![A-Za-z0-9_\\-])"
// A quote around a key or value: plain, escaped inside a JSON string, or percent-encoded.
#define TVK_QUOTE "(?:\\\\*+[\"']|%2[27])"
// A character of an unquoted value: it ends at a blank, a form's "&", a quote, or a closing
// bracket. Where the key's "=" was percent-encoded the form is, and the value ends at an encoded
// "&" or quote; elsewhere a "%26" is a part of the value (a password holding "&").
#define TVK_BARE "(?:[^\\s&\"',;\\]}\\\\]++|\\\\(?!\\\\*+\"))"
#define TVK_ENCODED_BARE "(?:[^\\s&\"',;\\]}\\\\%]++|\\\\(?!\\\\*+\")|%(?!2[267]))"

// The keyed secrets a line is searched for, in one expression, so that a line is scanned once.
// Each match is a key and its secret value, or a bearer token or JSON web token (a value with an
// empty key). Which group holds the key says how it was written, and which holds the value how
// that was: the match itself tells a quoted key, an option or prose, and a quoted, object or bare
// value. A value runs to its closing quote
// (to the end when it has none); an unquoted one goes on past a comma or a blank unless what
// follows is the next key. No repetition is nested in another and runs are possessive, so a
// search takes time and JIT stack in proportion to the line, however long a value is. Nothing is
// tried inside a word: a word that starts no match is skipped whole, which makes the search several
// times faster. E-mail addresses are found from their "@" (see appendRedactedAddresses): tried at
// every character, their expression cost more than everything else together.
constexpr int kQuotedKey = 1;  // JSON, a dictionary's description, escaped JSON, percent-encoded
constexpr int kFormKey = 2;    // a form's or a query's
constexpr int kOptionKey = 3;  // a command line's "--key"
constexpr int kProseKey = 4;   // a key in text, a header's name, a secret named in prose
constexpr int kScheme = 5;     // empty, there when a scheme ("Bearer", "Basic") precedes the value
constexpr int kQuotedValue = 7;  // (group 6 is the escaped opening quote it must close with)
constexpr int kObjectValue = 8;
constexpr int kBareValue = 9;
constexpr int kOtherKey = 10;  // a value found by its own shape: each is a secret whole
constexpr int kOtherValue = 11;
const Regex& redactionRegex() {
    // Never destroyed: the logger may still format a line while the process exits.
    static const RegexPtr& regex = *new RegexPtr(
        Regex::make(
            "(?i)(?:(?:"
            // A quoted key. An object of tokens ({"tokens":{"access":...}}) is a secret whole.
            TVK_QUOTE "(" TVK_PREFIXED_KEY "|tokens)" TVK_QUOTE "\\s*+(?::|=|%3A|%3D)"
            // A form or query key (key=value, also with blanks or percent-encoded).
            "|" TVK_WORD_START "(" TVK_PREFIXED_KEY ")\\s*+(?:=|%3D)"
            // A command line's option ("--password x", "--password=x").
            "|" TVK_WORD_START "--(" TVK_PREFIXED_KEY ")(?:=|\\s)"
            // A key in text (key: value); with a prefix only when a blank follows the colon, so
            // that a method's name ("setPassword:completion:") is none. An Authorization header's
            // scheme stays.
            "|(?|" TVK_WORD_START "(" TVK_SECRET_KEYS ")\\s*+:(?!:)"
            "|" TVK_WORD_START "(" TVK_PREFIX "(?:" TVK_SECRET_KEYS "))\\s*+:(?=\\s)"
            // A header's name ("X-Auth-Token:x", "Proxy-Authorization:Basic x"), blank or not.
            "|" TVK_WORD_START "([A-Za-z0-9]++-" TVK_PREFIX "(?:" TVK_SECRET_KEYS "))\\s*+:(?!:)"
            // A secret named in prose, without a colon ("refresh token X", "passcode 482913").
            "|" TVK_WORD_START "((?:refresh|access|id|auth(?:orization)?+|device)[ _\\-]?+"
            "(?:token|code)|passcode)\\s++(?![=:]))"
            ")"
            // A Digest credential's parts are keys of their own.
            "\\s*+(?:(?:Bearer|Basic)()\\s++)?(?!Digest\\s)"
            // A quoted value: what opened it (for escaped JSON), then the value.
            "(?:(?|()\"((?:[^\"\\\\]++|\\\\.)*+)\"?"
            // JSON inside a JSON string: the value ends only at a quote escaped as its opening
            // one was, not at a quote escaped deeper (a quote inside the inner value).
            "|(\\\\++)\"((?:[^\\\\]++|(?!\\g{6}\")\\\\++)*+)(?:\\g{6}\")?"
            "|()'([^']*+)'?"
            "|()%2[27]((?:[^%]++|%(?!2[27]))*+)(?:%2[27])?)"
            // An object ({"token":{"value":...}}): its members are the secret's.
            "|\\{((?:[^{}]++|\\{[^{}]*+\\})*+)\\}?"
            "|((?(?<=%3D)" TVK_ENCODED_BARE "++|" TVK_BARE
            "++(?:[\\s,]++(?![A-Za-z0-9_\\-]*+\\s*+(?:[=:]|%3[AD]))" TVK_BARE "++)*+)))"
            // A bearer token on its own.
            "|(?|()Bearer\\s++([A-Za-z0-9\\-._~+/]++=*+)"
            // A Basic credential on its own: base64 that is no word ("Basic authentication").
            "|()" TVK_WORD_START "(?-i:Basic\\s++(?=[A-Za-z0-9+/][a-z]*+[A-Z0-9+/=])"
            "([A-Za-z0-9+/]++=*+))"
            // A session id in a URL's path; a name there ("/session/refresh") holds no digit.
            "|(?<=/)(sessions?+)/((?=[A-Za-z_.~\\-]*+[0-9])[A-Za-z0-9_.~%\\-]++)"
            // A JSON web token on its own: its header and payload are JSON objects in base64url.
            "|()(?-i:(eyJ[A-Za-z0-9_\\-]++\\.[A-Za-z0-9_\\-]++\\.[A-Za-z0-9_\\-]*+))"
            // The answer of an HTTP Digest credential, a hash of the password.
            "|" TVK_WORD_START "(response)=\"([0-9A-F]{32,}+)\""
            // A part of a multipart body named like a secret: its value follows the part's head.
            // The head is looked at no further than a head goes, so that a text of such names
            // without a body is not read to its end from each of them.
            "|" TVK_WORD_START "name=\"(" TVK_PREFIX "(?:" TVK_SECRET_KEYS "))\"[^\\r\\n]{0,256}+"
            "(?:\\r?\\n[^\\r\\n]{1,256}+){0,8}+\\r?\\n\\r?\\n([^\\r\\n]*+)"
            // An XML element named like a secret.
            "|<(" TVK_PREFIX "(?:" TVK_SECRET_KEYS "))(?:\\s[^>]{0,256}+)?>([^<]*+)))"
            // Any other word is passed over whole: nothing starts inside it. A dash joins words
            // ("a-b", a UUID) so that a run of them is not searched again from every dash.
            "|[A-Za-z0-9_\\-]++(*SKIP)(*FAIL)")
            .value());
    return *regex;
}

// The range of the first of `groups` that took part in `match`.
const Regex::Range& firstFound(const Regex::Match& match, std::initializer_list<int> groups) {
    for (int group : groups) {
        if (match[group].found)
            return match[group];
    }
    return match[*groups.begin()];
}

// Whether `key` names a session id ("sessionId", "session_id", "ClientSessionID").
bool isSessionKey(std::string_view key) {
    static constexpr std::string_view name = "sessionid";
    size_t matched = 0;
    for (size_t i = key.size(); i-- > 0 && matched < name.size();) {
        if (key[i] == '_')
            continue;
        if ((key[i] | 0x20) != name[name.size() - 1 - matched])
            return false;
        ++matched;
    }
    return matched == name.size();
}

bool isUpperHex(char c) {
    return static_cast<unsigned char>(c - '0') < 10 || static_cast<unsigned char>(c - 'A') < 6;
}

// The session-id rule on a run: each whole 128 characters of upper-case hex keep their first 15.
void appendShortenedSessionIds(std::string& out, std::string_view text) {
    size_t copied = 0;
    size_t run = 0;  // where the current run of upper-case hex began
    for (size_t i = 0; i < text.size(); ++i) {
        if (!isUpperHex(text[i])) {
            run = i + 1;
        } else if (i + 1 - run == 128) {
            out.append(text, copied, run + 15 - copied);
            copied = run = i + 1;
        }
    }
    out.append(text, copied);
}

// A session id that is not the server's long hex id becomes a digest of itself: the server can
// still tell lines of one session apart from another's, nobody can use it.
std::string sessionIdStandIn(std::string_view value) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), digest);
    return hexString(std::span<const std::uint8_t>(digest, 8)).substr(0, 15);
}

bool endsWithNoCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size())
        return false;
    text.remove_prefix(text.size() - suffix.size());
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != suffix[i])
            return false;
    }
    return true;
}

// Whether the value of a "code" key is a status or an error's code, which a diagnosis needs. In a
// URL's, a form's or a redirect's query "code" is an authorization code whatever its characters;
// elsewhere a signed number ("Code=-1001"), one of at most three digits (an HTTP status, an exit
// code), a number under an error description's "Code" or a JSON number, and a name in capitals
// ("ECONNREFUSED", "RESOURCE_NOT_FOUND") are codes. A one-time code or a PIN is none of these.
bool isDiagnosticCode(std::string_view key, std::string_view value, bool keyQuoted,
                      bool valueQuoted, bool inQuery) {
    if (inQuery || value.empty())
        return false;
    std::string_view digits = value;
    const bool sign = digits[0] == '-' || digits[0] == '+';
    if (sign)
        digits.remove_prefix(1);
    const bool number = !digits.empty() && digits.size() <= 10 &&
                        std::all_of(digits.begin(), digits.end(), [](char c) {
                            return static_cast<unsigned char>(c - '0') < 10;
                        });
    if (number)
        return digits.size() <= 3 || (!valueQuoted && (sign || key == "Code" || keyQuoted));
    // A name in small letters counts with a "_" in it ("not_found"): a code is no such word.
    const auto isName = [&](char first, bool needsSeparator) {
        return value.size() >= 2 &&
               (!needsSeparator || value.find('_') != std::string_view::npos) &&
               std::all_of(value.begin(), value.end(), [first](char c) {
                   return static_cast<unsigned char>(c - first) < 26 || c == '_';
               });
    };
    return isName('A', false) || isName('a', true);
}

// A word of prose after "token:" ("Refreshing token: expired", "token: invalid_grant"): a token
// is longer, or holds a digit or a sign.
bool isPlainWord(std::string_view value) {
    return value.size() < 16 && std::all_of(value.begin(), value.end(), [](char c) {
               return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
           });
}

// How much of the unquoted value `value` of `key` is the secret. A session id, a token, a code or
// a command line's option is one word; a password may hold blanks.
size_t secretLength(std::string_view key, std::string_view value, bool quoted, bool option) {
    if (quoted || !(option || isSessionKey(key) || endsWithNoCase(key, "token") ||
                    endsWithNoCase(key, "code")))
        return value.size();
    size_t end = value.find_first_of(" \t\r\n\v\f,");
    return end == std::string_view::npos ? value.size() : end;
}

// What replaces the keyed value `value` of `key`, appended to `out`. `prose` tells a key written
// in text ("token: x") from one of a form, a query or a structure; `code` whether the value is a
// status or an error's code (see isDiagnosticCode).
void appendKeyedStandIn(std::string& out, std::string_view key, std::string_view value, bool prose,
                        bool code) {
    if ((key.size() == 4 && endsWithNoCase(key, "code") && code) ||
        (prose && (endsWithNoCase(key, "token") || endsWithNoCase(key, "code")) &&
         isPlainWord(value))) {
        out += value;
        return;
    }
    if (isSessionKey(key)) {
        // "(null)" is no session; the server's hex id keeps its first 15 characters.
        if (value == "(null)" || value.empty()) {
            out += value;
        } else if (value.size() >= 128 && std::all_of(value.begin(), value.end(), isUpperHex)) {
            // All one run: each whole 128 characters keep their first 15.
            for (size_t at = 0; at < value.size(); at += 128)
                out.append(value, at, value.size() - at >= 128 ? 15 : 128);
        } else {
            out += sessionIdStandIn(value);
        }
        return;
    }
    out += TVKLogFileFormatter::RedactedValue;
}

// Foreign addresses and their encrypted form, for the process: the encryption pads at random and
// costs an RSA operation. Bounded, so a log full of distinct addresses does not grow it for good.
struct AddressCache {
    static constexpr size_t kMaxEntries = 1024;
    std::mutex mutex;
    std::unordered_map<std::string, std::string> forms;

    static AddressCache& shared() {
        static AddressCache& cache = *new AddressCache();
        return cache;
    }
};

std::optional<std::string> encryptedAddress(const std::string& address) {
    auto& cache = AddressCache::shared();
    {
        std::lock_guard lock(cache.mutex);
        auto found = cache.forms.find(address);
        if (found != cache.forms.end())
            return found->second;
    }
    auto encrypted = TVKQuarraCryptManager::sharedInstance().RSAEncryptData(
        ByteView(reinterpret_cast<const std::uint8_t*>(address.data()), address.size()));
    if (!encrypted || encrypted->empty())
        return std::nullopt;
    std::string form = hexString(*encrypted);
    std::lock_guard lock(cache.mutex);
    if (cache.forms.size() >= AddressCache::kMaxEntries)
        cache.forms.clear();
    return cache.forms.emplace(address, std::move(form)).first->second;
}

bool isNonAscii(char c) {
    return static_cast<unsigned char>(c) >= 0x80;
}

// "%" lets a percent-encoded address ("bob%2Bx%40example.com") count whole; bytes above ASCII let
// an internationalised one.
bool isLocalPartChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '+' ||
           c == '-' || c == '%' || isNonAscii(c);
}

bool isDomainChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' ||
           isNonAscii(c);
}

bool isTopLevelChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isNonAscii(c);
}

// The length of the at sign at `at`: "@", or "%40" in percent-encoded text; 0 for none.
size_t atSignLength(std::string_view text, size_t at) {
    if (text[at] == '@')
        return 1;
    return text.compare(at, 3, "%40") == 0 ? 3 : 0;
}

// `text` with every e-mail address ("local@domain.tld": letters, digits and "_.+-" before the
// "@", letters, digits and "_.-" after it, ending in "." and letters) replaced, appended to `out`.
// Stops once `out` holds more than `budget` bytes (an address becomes hundreds of characters) and
// returns how much of `text` it took.
size_t appendRedactedAddresses(std::string& out, std::string_view text,
                               size_t budget = std::string::npos) {
    size_t copied = 0;
    // A local part ends at the at sign before it: walking back no further than that keeps a run
    // of encoded at signs ("%40%40...") from being walked over again at each one.
    size_t floor = 0;
    for (size_t at = text.find_first_of("@%"); at != std::string_view::npos;
         at = text.find_first_of("@%", at + 1)) {
        size_t sign = atSignLength(text, at);
        if (at < copied || sign == 0)
            continue;
        size_t begin = at;
        while (begin > std::max(copied, floor) && isLocalPartChar(text[begin - 1]))
            --begin;
        floor = at + sign;
        size_t domainEnd = at + sign;
        while (domainEnd < text.size() && isDomainChar(text[domainEnd]))
            ++domainEnd;
        // The last "." inside the domain with a letter after it, and at least one character
        // before it, ends the address with the letters that follow.
        size_t end = std::string_view::npos;
        for (size_t dot = domainEnd; dot-- > at + sign + 1;) {
            if (text[dot] == '.' && dot + 1 < domainEnd && isTopLevelChar(text[dot + 1])) {
                end = dot + 1;
                while (end < domainEnd && isTopLevelChar(text[end]))
                    ++end;
                break;
            }
        }
        if (begin == at || end == std::string_view::npos)
            continue;
        out.append(text, copied, begin - copied);
        std::string address(text.substr(begin, end - begin));
        if (sign == 3)
            address = Url::percentDecode(address);
        out += TVKLogFileFormatter::replacementForEmailAddress(address);
        copied = end;
        at = end - 1;
        if (out.size() > budget)
            return copied;
    }
    out.append(text, copied);
    return text.size();
}

// Where the context's " line:" is, as the log's reader finds it: the first one followed by digits,
// "] ", a level word and " message:". npos for none.
size_t contextLineField(std::string_view text) {
    static constexpr std::string_view kLevels[] = {"DEBUG", "INFO", "WARNING", "ERROR", "VERBOSE"};
    for (size_t at = text.find(" line:"); at != std::string_view::npos;
         at = text.find(" line:", at + 1)) {
        size_t i = at + 6;
        const size_t digits = i;
        while (i < text.size() && static_cast<unsigned char>(text[i] - '0') < 10)
            ++i;
        if (i == digits || text.substr(i, 2) != "] ")
            continue;
        std::string_view rest = text.substr(i + 2);
        for (std::string_view level : kLevels) {
            if (rest.starts_with(level) && rest.substr(level.size()).starts_with(" message:"))
                return at;
        }
    }
    return std::string_view::npos;
}

// A context field of a size no host gives (a function name of megabytes) would push the end of the
// context past the record's bound, and the record could not be read back: each field of so long a
// context keeps its first kContextFieldBytes, cut at a whole character.
void shortenContextFields(std::string& line, size_t from) {
    constexpr size_t kLongContext = 16 * 1024;
    constexpr size_t kContextFieldBytes = 1024;
    static constexpr std::string_view kKeys[] = {
        "[bundleID:", " sessionId:", " quarraId:", " username:", " file:", " function:"};
    std::string_view text = std::string_view(line).substr(from);
    if (!text.starts_with(kKeys[0]))
        return;
    const size_t lineField = contextLineField(text);
    if (lineField == std::string_view::npos || lineField < kLongContext)
        return;
    size_t starts[std::size(kKeys) + 1];
    starts[0] = 0;
    starts[std::size(kKeys)] = lineField;
    for (size_t k = 1; k < std::size(kKeys); ++k) {
        starts[k] = text.find(kKeys[k], starts[k - 1] + kKeys[k - 1].size());
        if (starts[k] > lineField)
            return;
    }
    std::string out = line.substr(0, from);
    for (size_t k = 0; k < std::size(kKeys); ++k) {
        std::string_view value =
            text.substr(starts[k] + kKeys[k].size(), starts[k + 1] - starts[k] - kKeys[k].size());
        out += kKeys[k];
        if (value.size() <= kContextFieldBytes) {
            out += value;
            continue;
        }
        size_t cut = kContextFieldBytes;
        while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80)
            --cut;
        out += value.substr(0, cut);
        out += "\xE2\x80\xA6";  // an ellipsis
    }
    out += text.substr(lineField);
    line = std::move(out);
}

}  // namespace

std::optional<std::string> TVKLogFileFormatter::formatLogMessage(const LDLogMessage& message) {
    auto line = LDLogFileFormatterDefault::formatLogMessage(message);
    if (!line)
        return line;
    // The timestamp and its two spaces hold no secret and no control character.
    constexpr size_t kTimestamp = 25;
    shortenContextFields(*line, std::min(kTimestamp, line->size()));
    std::string_view text = std::string_view(*line).substr(std::min(kTimestamp, line->size()));
    const size_t textSize = text.size();
    // Room for the cut's marker, so that the record stays within its bound with it.
    constexpr size_t kMarkerRoom = 64;
    const size_t budget = MaximumRecordBytes - std::min(MaximumRecordBytes / 2,
                                                        line->size() - text.size() + kMarkerRoom);
    // Only what can be written is searched: the text is taken up to the budget, less the word that
    // the cut goes through. A part of an address or a session id would be no match and be written
    // as it stands; a key or a value cut short is still found.
    bool cut = false;
    if (text.size() > budget) {
        size_t end = budget;
        while (end > 0 && (isLocalPartChar(text[end - 1]) || text[end - 1] == '@'))
            --end;
        text = text.substr(0, end);
        cut = true;
    }
    std::optional<std::string> redacted = redactedText(text, budget);
    std::string_view written = redacted ? std::string_view(*redacted) : RedactedValue;
    line->resize(line->size() - textSize);
    line->reserve(line->size() + std::min(written.size(), budget) + kMarkerRoom);
    if (appendEscapedLogText(*line, written, line->size() + budget) < written.size())
        cut = true;
    if (cut) {
        *line += " [cut: the text had " + std::to_string(textSize) + " bytes, " +
                 std::to_string(line->size() - kTimestamp) + " are written]";
    }
    return line;
}

std::optional<std::string> TVKLogFileFormatter::redactedText(std::string_view text, size_t budget) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    ErrorPtr error = redactionRegex().forEachMatch(text, [&](const Regex::Match& match) {
        const Regex::Range& whole = match[0];
        out.append(text, copied, whole.location - copied);
        copied = whole.location + whole.length;
        const Regex::Range& keyRange =
            firstFound(match, {kQuotedKey, kFormKey, kOptionKey, kProseKey, kOtherKey});
        const Regex::Range& value =
            firstFound(match, {kQuotedValue, kObjectValue, kBareValue, kOtherValue});
        const std::string_view key = keyRange.in(text);
        const bool keyQuoted = match[kQuotedKey].found;
        const bool valueQuoted = match[kQuotedValue].found;
        // A key in prose with a plain value; a scheme ("Bearer", "Basic") makes it a header's.
        const bool prose =
            match[kProseKey].found && match[kBareValue].found && !match[kScheme].found;
        // A single dash makes an option too ("-password=x").
        const bool option = match[kOptionKey].found || key.starts_with('-');
        // A quoted key's or value's, an object's members, and a value found by its own shape are
        // the secret whole.
        const bool entire =
            keyQuoted || valueQuoted || match[kObjectValue].found || match[kOtherValue].found;
        const size_t secret = secretLength(key, value.in(text), entire, option);
        const std::string_view after = text.substr(value.location + secret);
        // Where the key begins, before its quote: a query's "?" or "&" shows there.
        const std::string_view keyStart =
            text.substr(0, keyQuoted ? whole.location : keyRange.location);
        const bool inQuery =
            (!keyStart.empty() &&
             (keyStart.back() == '?' || keyStart.back() == '&' || keyStart.back() == '#')) ||
            endsWithNoCase(keyStart, "%26") || endsWithNoCase(keyStart, "%3f") ||
            endsWithNoCase(keyStart, "%23") || after.starts_with('&') ||
            (after.size() >= 3 && endsWithNoCase(after.substr(0, 3), "%26"));
        const std::string_view secretValue = value.in(text).substr(0, secret);
        out.append(text, whole.location, value.location - whole.location);
        // A word before an error's description ("passcode: Error Domain=...") is none of a secret.
        if (prose && isPlainWord(secretValue) && after.starts_with(" Domain="))
            out += secretValue;
        else
            appendKeyedStandIn(out, key, secretValue, prose,
                               isDiagnosticCode(key, secretValue, keyQuoted, valueQuoted, inQuery));
        out.append(text, value.location + secret,
                   whole.location + whole.length - value.location - secret);
    });
    if (error)
        return std::nullopt;
    out.append(text, copied);
    // Session ids are shortened wherever a run begins, inside a word too ("QSID<id>").
    if (out.size() >= 128) {
        std::string shortened;
        shortened.reserve(out.size());
        appendShortenedSessionIds(shortened, out);
        out = std::move(shortened);
    }
    if (out.find('@') == std::string::npos && out.find("%40") == std::string::npos)
        return out;
    std::string addressesRedacted;
    addressesRedacted.reserve(std::min(out.size(), budget));
    appendRedactedAddresses(addressesRedacted, out, budget);
    return addressesRedacted;
}

std::string TVKLogFileFormatter::redactSecuredFieldsFromFormattedMessage(std::string message) {
    if (message.empty())
        return message;
    auto redacted = redactedText(message);
    return redacted ? std::move(*redacted) : std::string(RedactedValue);
}

std::string TVKLogFileFormatter::redactSessionIdsFromFormattedMessage(std::string message) {
    std::string out;
    out.reserve(message.size());
    appendShortenedSessionIds(out, message);
    return out;
}

std::string TVKLogFileFormatter::redactEmailAddressesFromFormattedMessage(std::string message) {
    if (message.find('@') == std::string::npos && message.find("%40") == std::string::npos)
        return message;
    std::string out;
    out.reserve(message.size());
    appendRedactedAddresses(out, message);
    return out;
}

std::string TVKLogFileFormatter::replacementForEmailAddress(const std::string& address) {
    std::optional<std::string> replacement;
    auto user = TVKQuarraAuthManager::sharedInstance().currentUser();
    if (user && user->username() == address)
        replacement = user->encryptedUsername();
    else
        replacement = encryptedAddress(address);
    if (!replacement || replacement->empty())
        replacement = identifierForVendor();
    // The line is written all the same; the address never is.
    return replacement && !replacement->empty() ? *replacement : std::string("<e-mail>");
}

std::string TVKLogFileFormatter::replaceStringsMatchingRegex(
    const Regex& regex, std::string string,
    const std::function<std::string(const std::string& matched)>& replacement) {
    std::unordered_map<std::string, std::string> replacements;
    ErrorPtr error = regex.forEachMatch(string, [&](const Regex::Match& match) {
        std::string matched(match[0].in(string));
        replacements[matched] = replacement(matched);
    });
    if (error)
        return RedactedValue;
    for (const auto& [matched, with] : replacements) {
        if (matched.empty())
            continue;
        std::string out;
        out.reserve(string.size());
        size_t from = 0;
        for (size_t at; (at = string.find(matched, from)) != std::string::npos;
             from = at + matched.size()) {
            out.append(string, from, at - from);
            out += with;
        }
        out.append(string, from, std::string::npos);
        string = std::move(out);
    }
    return string;
}

size_t TVKLogFileFormatter::appendEscapedLogText(std::string& out, std::string_view text,
                                                 size_t limit) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // A cut at the limit falls between characters and escapes, never inside one.
    size_t plain = 0;  // start of the run copied as it stands
    size_t i = 0;
    auto fits = [&](size_t more) {
        return limit == std::string::npos || out.size() + (i - plain) + more <= limit;
    };
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            if (!fits(1))
                break;
            ++i;
            continue;
        }
        size_t length = c >= 0x80 ? utf8SequenceLength(text, i) : 0;
        if (length) {
            if (!fits(length))
                break;
            i += length;
            continue;
        }
        size_t escaped = c >= 0x80 ? 3 : (c == '\\' || c == '\n' || c == '\r' || c == '\t') ? 2 : 4;
        if (!fits(escaped))
            break;
        out.append(text, plain, i - plain);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c >= 0x80) {
                    out += "\xEF\xBF\xBD";
                } else {
                    out += "\\x";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                }
        }
        plain = ++i;
    }
    out.append(text, plain, i - plain);
    return i;
}

std::string TVKLogFileFormatter::unescapedLogText(std::string_view text) {
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char next = text[i + 1];
        if (next == '\\' || next == 'n' || next == 'r' || next == 't') {
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : '\\';
            ++i;
        } else if (next == 'x' && i + 3 < text.size() && hexValue(text[i + 2]) >= 0 &&
                   hexValue(text[i + 2]) < 8 && hexValue(text[i + 3]) >= 0) {
            // Only control characters are written so; "\x80" to "\xFF" are text as they stand
            // (they would make bytes that are not UTF-8).
            out += static_cast<char>(hexValue(text[i + 2]) * 16 + hexValue(text[i + 3]));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace quarra
