/*
 * Reads and writes the SDK's keychain items, each found by an identifier kept in the item's
 * generic attribute. A KeychainItemStore looks its item up once when constructed, keeps any read
 * error, and holds the attributes in memory. setObjects changes several attributes together and
 * writes them, putting the memory copy back when the write fails. Static helpers build identifiers
 * under the configured root and pair setters with getters for the user name, password, session id,
 * OAuth state, passcodes and failed-unlock count. The two reset-all calls each remove several
 * items in one keychain removal.
 */
#include "auth/KeychainItemStore.h"

#include <algorithm>
#include <charconv>

#include "core/TVKQuarraConfigurationManager.h"
#include "platform/Base64.h"

namespace quarra {
namespace {

// Every lookup, update and removal of a single item matches on the generic attribute alone.
KeychainQuery byIdentifier(const std::string& identifier) {
    KeychainQuery query;
    query.generic = identifier;
    return query;
}

// Read on each call, so identifiers follow the configuration manager's current root.
std::string root() {
    return TVKQuarraConfigurationManager::sharedInstance().keychainIdentifierRoot();
}

// The attribute of an item; nullopt when it is empty, an error when the keychain could not be read.
Result<std::optional<std::string>> read(const std::string& identifier, KeychainAttribute key) {
    // Each read loads the item afresh. A missing item and an empty attribute both come out as
    // nullopt, so a value stored as an empty string cannot be told from none.
    KeychainItemStore item(identifier);
    if (item.readError())
        return item.readError();
    std::string value = item.objectForKey(key);
    if (value.empty())
        return std::optional<std::string>();
    return std::optional<std::string>(std::move(value));
}

}  // namespace

// The unnamed second parameter is not read. A failed lookup keeps its error in readError_ and
// leaves item_ empty; a found item is copied in. exists_ is true only when the lookup succeeded
// and found an item.
KeychainItemStore::KeychainItemStore(std::string identifier, std::optional<std::string>)
    : identifier_(std::move(identifier)) {
    auto found = Keychain::standard().copyMatching(byIdentifier(identifier_));
    if (!found)
        readError_ = found.error();
    else if (*found)
        item_ = std::move(**found);
    exists_ = found && found->has_value();
    // Set even when nothing was found, so a later add creates an item that byIdentifier finds
    // again.
    item_.generic = identifier_;
}

ErrorPtr KeychainItemStore::setObject(const std::string& value, KeychainAttribute key) {
    return setObjects({{value, key}});
}

ErrorPtr KeychainItemStore::setObjects(
    const std::vector<std::pair<std::string, KeychainAttribute>>& values) {
    // Every value is compared with memory first. When none differs, success comes back without
    // touching the keychain, even after a failed read; setting the same user name twice writes
    // once.
    bool changed = false;
    for (const auto& [value, key] : values)
        changed |= objectForKey(key) != value;
    if (!changed)
        return nullptr;
    // Only a real change is refused after a failed read, so an item whose stored state is unknown
    // is never overwritten from an empty copy.
    if (readError_)
        return readError_;
    KeychainItem before = item_;
    for (const auto& [value, key] : values)
        assign(value, key);
    ErrorPtr error = writeToKeychain();
    if (error)
        item_ = std::move(before);  // memory keeps matching the keychain
    return error;
}

// Returns whether the value differed; ValueData text is stored as bytes.
bool KeychainItemStore::assign(const std::string& value, KeychainAttribute key) {
    if (objectForKey(key) == value)
        return false;
    switch (key) {
        case KeychainAttribute::Service:
            item_.service = value;
            break;
        case KeychainAttribute::Account:
            item_.account = value;
            break;
        case KeychainAttribute::Generic:
            item_.generic = value;
            break;
        case KeychainAttribute::Label:
            item_.label = value;
            break;
        case KeychainAttribute::Description:
            item_.description = value;
            break;
        case KeychainAttribute::AccessGroup:
            item_.accessGroup = value;
            break;
        case KeychainAttribute::ValueData:
            item_.data = toBytes(value);
            break;
    }
    return true;
}

std::string KeychainItemStore::objectForKey(KeychainAttribute key) const {
    switch (key) {
        case KeychainAttribute::Service:
            return item_.service;
        case KeychainAttribute::Account:
            return item_.account;
        case KeychainAttribute::Generic:
            return item_.generic;
        case KeychainAttribute::Label:
            return item_.label;
        case KeychainAttribute::Description:
            return item_.description;
        case KeychainAttribute::AccessGroup:
            return item_.accessGroup;
        case KeychainAttribute::ValueData:
            // The value data comes back as text, the reverse of assign's conversion.
            return toString(item_.data);
    }
    // Reached only for a value outside the enumeration.
    return {};
}

// On a failed removal exists_ and readError_ keep their old values. The memory fields are cleared
// either way. Service, generic and access group stay, so a later write recreates the same item.
ErrorPtr KeychainItemStore::resetKeychainItem() {
    ErrorPtr error = Keychain::standard().remove(byIdentifier(identifier_)).error();
    if (!error) {
        exists_ = false;
        readError_ = nullptr;  // known now: there is no such item
    }
    item_.account.clear();
    item_.label.clear();
    item_.description.clear();
    item_.data.clear();
    return error;
}

ErrorPtr KeychainItemStore::writeToKeychain() {
    Keychain& keychain = Keychain::standard();
    KeychainChanges changes;
    changes.service = item_.service;
    changes.account = item_.account;
    changes.generic = item_.generic;
    changes.label = item_.label;
    changes.description = item_.description;
    changes.data = item_.data;
    // The update reports how many items it changed; 0 means no item has this identifier yet, so
    // one is added.
    auto updated = keychain.update(byIdentifier(identifier_), changes);
    if (!updated)
        return updated.error();
    if (*updated == 0) {
        ErrorPtr error = keychain.add(item_);
        // Another writer (a second process of the host signing in at the same moment) added the
        // item between the two steps: it is written over, as it would have been a moment later.
        if (error && error->is(KeychainErrorDomain, KeychainDuplicateItemError)) {
            updated = keychain.update(byIdentifier(identifier_), changes);
            if (!updated)
                return updated.error();
            // If the second update still matches nothing, the add's duplicate error is returned.
            if (*updated != 0)
                error = nullptr;
        }
        if (error)
            return error;
    }
    // Set only after an update or add has succeeded.
    exists_ = true;
    return nullptr;
}

// --- Identifiers

std::string KeychainItemStore::basicAuthIdentifier() {
    return basicAuthIdentifier(root());
}
// The overloads that take a root build identifiers under a root other than the configured one.
std::string KeychainItemStore::basicAuthIdentifier(const std::string& root) {
    return root + ".auth.basic";
}
std::string KeychainItemStore::sessionIdentifier() {
    return sessionIdentifier(root());
}
std::string KeychainItemStore::sessionIdentifier(const std::string& root) {
    return root + ".auth.session";
}
std::string KeychainItemStore::OAuthIdentifer() {
    return OAuthIdentifer(root());
}
std::string KeychainItemStore::OAuthIdentifer(const std::string& root) {
    return root + ".auth.oauth.state";
}
std::string KeychainItemStore::passcodeIdentifier() {
    return root() + ".passcode";
}
std::string KeychainItemStore::passcodeIdentifierForUsername(const std::string& username) {
    // Each user's passcode has its own identifier, while all of them share passcodeIdentifier() as
    // their service.
    return passcodeIdentifier() + "." + username;
}
std::string KeychainItemStore::numFailedUnlockAttemptsIdentifier() {
    return root() + ".num_failed_unlock_attempts";
}

// --- Items of the session

ErrorPtr KeychainItemStore::setUsername(const std::string& username) {
    // User name and password share one item: the name in Account, the password in the value data.
    return KeychainItemStore(basicAuthIdentifier())
        .setObjects({{basicAuthIdentifier(), KeychainAttribute::Service},
                     {username, KeychainAttribute::Account}});
}

Result<std::optional<std::string>> KeychainItemStore::getUsername() {
    return read(basicAuthIdentifier(), KeychainAttribute::Account);
}

ErrorPtr KeychainItemStore::setPassword(const std::string& password) {
    return KeychainItemStore(basicAuthIdentifier())
        .setObjects({{basicAuthIdentifier(), KeychainAttribute::Service},
                     {password, KeychainAttribute::ValueData}});
}

Result<std::optional<std::string>> KeychainItemStore::getPassword() {
    return read(basicAuthIdentifier(), KeychainAttribute::ValueData);
}

ErrorPtr KeychainItemStore::setUsername(const std::string& username, const std::string& password) {
    return KeychainItemStore(basicAuthIdentifier())
        .setObjects({{basicAuthIdentifier(), KeychainAttribute::Service},
                     {username, KeychainAttribute::Account},
                     {password, KeychainAttribute::ValueData}});
}

ErrorPtr KeychainItemStore::setSessionId(const std::string& sessionId) {
    // The session item copies the stored user name into Account. A failed user-name read fails the
    // call before anything is written. With no name stored, Account keeps its old value.
    KeychainItemStore item(sessionIdentifier());
    std::vector<std::pair<std::string, KeychainAttribute>> values{
        {sessionIdentifier(), KeychainAttribute::Service}};
    auto username = getUsername();
    if (!username)
        return username.error();
    if (*username)
        values.emplace_back(**username, KeychainAttribute::Account);
    values.emplace_back(sessionId, KeychainAttribute::ValueData);
    return item.setObjects(values);
}

Result<std::optional<std::string>> KeychainItemStore::getSessionId() {
    return read(sessionIdentifier(), KeychainAttribute::ValueData);
}

ErrorPtr KeychainItemStore::setOAuthState(const std::optional<Bytes>& state) {
    KeychainItemStore item(OAuthIdentifer());
    // No state removes the item rather than storing an empty one; state bytes are kept as base64
    // text.
    if (!state)
        return item.resetKeychainItem();
    return item.setObjects({{OAuthIdentifer(), KeychainAttribute::Service},
                            {base64Encode(*state), KeychainAttribute::ValueData}});
}

Result<std::optional<Bytes>> KeychainItemStore::getOAuthState() {
    auto text = read(OAuthIdentifer(), KeychainAttribute::ValueData);
    if (!text)
        return text.error();
    if (!*text)
        return std::optional<Bytes>();
    // Decoded from the base64 text that setOAuthState stores.
    return std::optional<Bytes>(base64Decode(**text, /*ignoreUnknown=*/true));
}

ErrorPtr KeychainItemStore::resetAuthData() {
    // One transaction: a keychain that fails half-way must not leave a user name whose password
    // or session is gone, nor a session without its user.
    const std::string identifiers[] = {basicAuthIdentifier(), sessionIdentifier(), OAuthIdentifer(),
                                       numFailedUnlockAttemptsIdentifier()};
    // Matches any item whose generic is one of the four identifiers. The passcode items are not
    // among them and stay.
    KeychainQuery query;
    query.where = [&](const KeychainItem& item) {
        return std::find(std::begin(identifiers), std::end(identifiers), item.generic) !=
               std::end(identifiers);
    };
    return Keychain::standard().remove(query).error();
}

// --- Items of the passcode

ErrorPtr KeychainItemStore::setPasscode(const std::string& passcode, const std::string& username) {
    return KeychainItemStore(passcodeIdentifierForUsername(username))
        .setObjects({{passcodeIdentifier(), KeychainAttribute::Service},
                     {username, KeychainAttribute::Account},
                     {passcode, KeychainAttribute::ValueData}});
}

Result<std::optional<std::string>> KeychainItemStore::getPasscodeForUsername(
    const std::string& username) {
    return read(passcodeIdentifierForUsername(username), KeychainAttribute::ValueData);
}

ErrorPtr KeychainItemStore::resetPasscodeForUsername(const std::string& username) {
    return KeychainItemStore(passcodeIdentifierForUsername(username)).resetKeychainItem();
}

ErrorPtr KeychainItemStore::setNumFailedUnlockAttempts(std::uint64_t count) {
    // The same steps as setSessionId: copy the user name into Account, with the count as decimal
    // text in the value data.
    KeychainItemStore item(numFailedUnlockAttemptsIdentifier());
    std::vector<std::pair<std::string, KeychainAttribute>> values{
        {numFailedUnlockAttemptsIdentifier(), KeychainAttribute::Service}};
    auto username = getUsername();
    if (!username)
        return username.error();
    if (*username)
        values.emplace_back(**username, KeychainAttribute::Account);
    values.emplace_back(std::to_string(count), KeychainAttribute::ValueData);
    return item.setObjects(values);
}

Result<std::uint64_t> KeychainItemStore::getNumFailedUnlockAttempts() {
    auto text = read(numFailedUnlockAttemptsIdentifier(), KeychainAttribute::ValueData);
    if (!text)
        return text.error();
    std::uint64_t count = 0;
    // from_chars parses leading decimal digits and stops at the first other character. Text with
    // no leading digit, or one too large, leaves count at 0; "3x" gives 3, "x3" gives 0.
    if (*text)  // leading digits, like intValue
        std::from_chars((*text)->data(), (*text)->data() + (*text)->size(), count);
    return count;
}

// --- New install

ErrorPtr KeychainItemStore::resetKeychainForNewInstall(const std::string& frameworkId,
                                                       const std::string& keychainIdentifierRoot) {
    // A value counts as under a root when it equals the root or continues it with '.'. Under root
    // "a.b", "a.b.auth.basic" matches and "a.bc" does not; an empty root matches nothing.
    auto underRoot = [](const std::string& value, const std::string& root) {
        return !root.empty() && value.starts_with(root) &&
               (value.size() == root.size() || value[root.size()] == '.');
    };
    KeychainQuery query;
    // An item goes when its generic or its service lies under either root. All such items are
    // removed by one query.
    query.where = [&](const KeychainItem& item) {
        for (const std::string* root : {&keychainIdentifierRoot, &frameworkId}) {
            if (underRoot(item.generic, *root) || underRoot(item.service, *root))
                return true;
        }
        return false;
    };
    return Keychain::standard().remove(query).error();
}

}  // namespace quarra
