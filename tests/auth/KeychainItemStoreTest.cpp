/*
 * Tests KeychainItemStore's static accessors against two backing stores, chosen by a bool
 * parameter: a 0600 file in the test sandbox and a private Secret Service keyring reached through
 * SecretServiceSession. SetUp names the host bundle, from which the SDK item root derives, and for
 * the keyring points Keychain::standard() at a store of the test's own; TearDown unlocks the
 * keyring and puts the standard store back. The tests cover absent items, the service and account
 * each item is written under, OAuth state storage, what resetAuthData and
 * resetKeychainForNewInstall remove, behaviour when the store cannot be read, and concurrent
 * writers of one new item. A closure returned by makeUnreadable must run before the test expects
 * reads to succeed again.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <functional>
#include <thread>

#include "auth/KeychainItemStore.h"
#include "core/TVKQuarraConfigurationManager.h"
#include "quarra/Bundle.h"
#include "platform/SecretServiceKeychainStore.h"
#include "support/SecretServiceSession.h"
#include "support/TestSupport.h"

using namespace quarra;
using namespace quarra::test;

namespace {

// Every test runs on both stores: the 0600 file and a private Secret Service.
class KeychainItemStoreTest : public testing::TestWithParam<bool> {
  protected:
    // The parameter from testing::Bool(): true runs the test on the keyring, false on the file.
    bool onSecretService() const { return GetParam(); }
    void SetUp() override {
        // Set before any identifier is built: root() must start with this bundle id.
        Bundle::setMainBundle("com.example.host");
        if (onSecretService()) {
            SecretServiceSession& session = SecretServiceSession::shared();
            // An ASSERT in SetUp keeps the test body from running on a broken session, with
            // failure() as the message.
            ASSERT_TRUE(session.ok()) << session.failure();
            // A keychain name of this test's own: tests in one process do not share items.
            Keychain::standard().setStore(keychainStoreOfThisTest("com.example.host"));
        }
    }
    void TearDown() override {
        if (onSecretService()) {
            // Unlocking here as well covers a test that stopped before calling its restore
            // closure.
            EXPECT_EQ(SecretServiceSession::shared().unlock(), "");
            Keychain::standard().setStore(Keychain::standardStore());
        }
    }
    // Makes the keychain unreadable and returns what restores it: a torn file, or a locked
    // keyring whose unlock prompt is dismissed (the test bus has no prompter).
    std::function<void()> makeUnreadable() {
        if (onSecretService()) {
            // Locking is enough on the keyring: the unlock prompt it would raise is never answered
            // on the test bus.
            EXPECT_EQ(SecretServiceSession::shared().lock(), "");
            return [] { EXPECT_EQ(SecretServiceSession::shared().unlock(), ""); };
        }
        const auto file = sandbox() / "data" / "keychains" / "com.example.host.json";
        std::string before = readFile(file);
        // Halving the file, for example 120 bytes down to their first 60, leaves text that no
        // longer parses as JSON.
        writeFile(file, before.substr(0, before.size() / 2));  // torn: not JSON any more
        std::string corrupt = readFile(file);
        // The closure first checks that the file still holds exactly the torn bytes, which shows
        // nothing was written while it was unreadable, and then writes the original back.
        return [file, before, corrupt] {
            EXPECT_EQ(readFile(file), corrupt) << "nothing was written meanwhile";
            writeFile(file, before);
        };
    }
    static std::string root() {
        return TVKQuarraConfigurationManager::sharedInstance().keychainIdentifierRoot();
    }
    static KeychainItem stored(const std::string& identifier) {
        // The lookup matches on the generic attribute only.
        KeychainQuery query;
        query.generic = identifier;
        auto found = Keychain::standard().copyMatching(query);
        // Both levels must hold a value: a result and, inside it, an item. Otherwise the test
        // fails and an empty KeychainItem comes back so callers can go on comparing.
        EXPECT_TRUE(found && *found) << identifier;
        return found && *found ? **found : KeychainItem{};
    }
};

}  // namespace

TEST_P(KeychainItemStoreTest, MissingItemsReadAsNothing) {
    EXPECT_EQ(KeychainItemStore::getUsername(), std::nullopt);
    EXPECT_EQ(KeychainItemStore::getPassword(), std::nullopt);
    EXPECT_EQ(KeychainItemStore::getSessionId(), std::nullopt);
    EXPECT_EQ(KeychainItemStore::getOAuthState(), std::nullopt);
    EXPECT_EQ(KeychainItemStore::getPasscodeForUsername("alice"), std::nullopt);
    // The failed-attempt counter reads as zero when absent, not as none.
    EXPECT_EQ(KeychainItemStore::getNumFailedUnlockAttempts(), 0u);
}

TEST_P(KeychainItemStoreTest, ItemsCarryTheDocumentedIdentifiersServicesAndAccounts) {
    EXPECT_EQ(root(), "com.example.host-com.tovik.QuarraMobileSDK");
    // A session id stored before any user name gets an empty account.
    EXPECT_EQ(KeychainItemStore::setSessionId("early"),
              nullptr);  // before any user name: no account
    EXPECT_EQ(stored(KeychainItemStore::sessionIdentifier()).account, "");

    EXPECT_EQ(KeychainItemStore::setUsername("alice"), nullptr);
    EXPECT_EQ(KeychainItemStore::setPassword("pw"), nullptr);
    EXPECT_EQ(KeychainItemStore::setSessionId("s-1"), nullptr);
    EXPECT_EQ(KeychainItemStore::setNumFailedUnlockAttempts(0), nullptr);
    EXPECT_EQ(KeychainItemStore::setPasscode("1234", "alice"), nullptr);
    EXPECT_EQ(KeychainItemStore::setPasscode("9876", "bob"), nullptr);

    // The basic-auth item keeps the password as its data and the user name as its account.
    KeychainItem basic = stored(root() + ".auth.basic");
    EXPECT_EQ(basic.service, root() + ".auth.basic");
    EXPECT_EQ(basic.account, "alice");
    EXPECT_EQ(toString(basic.data), "pw");
    EXPECT_EQ(stored(root() + ".auth.session").account, "alice");
    EXPECT_EQ(KeychainItemStore::getSessionId(), "s-1");
    KeychainItem failed = stored(root() + ".num_failed_unlock_attempts");
    EXPECT_EQ(toString(failed.data), "0");
    EXPECT_EQ(KeychainItemStore::getNumFailedUnlockAttempts(), 0u);
    // Passcodes get one identifier per user, while the service stays root + ".passcode" for all of
    // them; the account tells them apart.
    KeychainItem alicePasscode = stored(root() + ".passcode.alice");
    EXPECT_EQ(alicePasscode.service, root() + ".passcode");
    EXPECT_EQ(alicePasscode.account, "alice");
    EXPECT_EQ(KeychainItemStore::getPasscodeForUsername("alice"), "1234");
    EXPECT_EQ(KeychainItemStore::getPasscodeForUsername("bob"), "9876");
    // Overwriting an existing counter: 0 becomes 3.
    EXPECT_EQ(KeychainItemStore::setNumFailedUnlockAttempts(3), nullptr);
    EXPECT_EQ(KeychainItemStore::getNumFailedUnlockAttempts(), 3u);
}

TEST_P(KeychainItemStoreTest, OAuthStateRoundTripsAsBase64AndNothingDeletesIt) {
    // A zero byte, 0xFF and a newline make this data that is not plain text, so the stored form
    // must be the Base64 text checked next.
    Bytes state = {0, 0xFF, 'x', '\n'};
    EXPECT_EQ(KeychainItemStore::setOAuthState(state), nullptr);
    EXPECT_EQ(toString(stored(KeychainItemStore::OAuthIdentifer()).data), "AP94Cg==");
    EXPECT_EQ(KeychainItemStore::getOAuthState(), state);
    // Setting none deletes the item: the raw query below finds nothing at all, not an empty item.
    EXPECT_EQ(KeychainItemStore::setOAuthState(std::nullopt), nullptr);
    EXPECT_EQ(KeychainItemStore::getOAuthState(), std::nullopt);
    KeychainQuery query;
    query.generic = KeychainItemStore::OAuthIdentifer();
    EXPECT_EQ(Keychain::standard().copyMatching(query), std::nullopt);
}

TEST_P(KeychainItemStoreTest, ResetAuthDataKeepsPasscodesAndOtherItems) {
    EXPECT_EQ(KeychainItemStore::setUsername("alice", "pw"), nullptr);
    EXPECT_EQ(KeychainItemStore::setSessionId("s"), nullptr);
    EXPECT_EQ(KeychainItemStore::setOAuthState(Bytes{1}), nullptr);
    EXPECT_EQ(KeychainItemStore::setNumFailedUnlockAttempts(2), nullptr);
    EXPECT_EQ(KeychainItemStore::setPasscode("1234", "alice"), nullptr);
    // An item under the root that is not one of the auth items; resetAuthData must leave it.
    KeychainItemStore other(root() + ".crypt.alice");
    EXPECT_EQ(other.setObject("key", KeychainAttribute::ValueData), nullptr);

    // Clears the user name, password, session, OAuth state and counter, and keeps passcodes and
    // other items under the root.
    EXPECT_EQ(KeychainItemStore::resetAuthData(), nullptr);
    EXPECT_EQ(KeychainItemStore::getUsername(), std::nullopt);
    EXPECT_EQ(KeychainItemStore::getSessionId(), std::nullopt);
    EXPECT_EQ(KeychainItemStore::getOAuthState(), std::nullopt);
    EXPECT_EQ(KeychainItemStore::getNumFailedUnlockAttempts(), 0u);
    EXPECT_EQ(KeychainItemStore::getPasscodeForUsername("alice"), "1234");
    EXPECT_EQ(toString(stored(root() + ".crypt.alice").data), "key");
}

TEST_P(KeychainItemStoreTest, UnreadableKeychainIsReportedAndNeverOverwritten) {
    EXPECT_EQ(KeychainItemStore::setUsername("alice", "pw"), nullptr);
    // From here until restore() runs, the store cannot be read.
    auto restore = makeUnreadable();

    // Every getter that a security decision rests on tells "could not read" from "none".
    EXPECT_TRUE(isKeychainError(KeychainItemStore::getUsername().error(), KeychainReadFailedError));
    EXPECT_TRUE(isKeychainError(KeychainItemStore::getPasscodeForUsername("alice").error(),
                                KeychainReadFailedError));
    EXPECT_TRUE(isKeychainError(KeychainItemStore::getNumFailedUnlockAttempts().error(),
                                KeychainReadFailedError));
    EXPECT_TRUE(isKeychainError(KeychainItemStore::resetAuthData(), KeychainReadFailedError));

    KeychainItemStore item(KeychainItemStore::basicAuthIdentifier());
    // exists() being false does not mean absent here; readError() tells the two apart.
    EXPECT_FALSE(item.exists());
    EXPECT_NE(item.readError(), nullptr);
    // Writes are refused too, so an unreadable store is never replaced by one holding only the new
    // value.
    EXPECT_TRUE(isKeychainError(item.setObject("mallory", KeychainAttribute::Account),
                                KeychainReadFailedError));
    EXPECT_TRUE(isKeychainError(item.resetKeychainItem(), KeychainReadFailedError));
    // Only failure is required of this setter, not a particular error kind.
    EXPECT_NE(KeychainItemStore::setSessionId("s"), nullptr);
    EXPECT_TRUE(isKeychainError(KeychainItemStore::resetKeychainForNewInstall("old", root()),
                                KeychainReadFailedError));

    restore();
    EXPECT_EQ(KeychainItemStore::getUsername(), "alice");
    EXPECT_EQ(KeychainItemStore::getPassword(), "pw");
    // The session id set while the store was unreadable was never written.
    EXPECT_EQ(KeychainItemStore::getSessionId(), std::nullopt);
}

TEST_P(KeychainItemStoreTest, NewInstallResetRemovesOnlyTheSdksItems) {
    const std::string frameworkId = TVKQuarraConfigurationManager::sharedInstance().frameworkId();
    EXPECT_EQ(KeychainItemStore::setUsername("alice"), nullptr);
    EXPECT_EQ(KeychainItemStore::setPasscode("1234", "alice"), nullptr);
    // An item under the framework id, like one an earlier install would leave.
    EXPECT_EQ(
        KeychainItemStore(frameworkId + ".auth.basic").setObject("old", KeychainAttribute::Account),
        nullptr);
    KeychainItem hostItem;
    hostItem.service = "com.example.host.own";
    hostItem.generic = "com.example.host.own";
    hostItem.data = toBytes("keep");
    ASSERT_EQ(Keychain::standard().add(hostItem), nullptr);
    KeychainItem lookalike;
    // Starts with the framework id text and goes on with "Other", so removing by a plain text
    // prefix would take it too.
    lookalike.generic = frameworkId + "Other.x";  // shares the text, not the root
    ASSERT_EQ(Keychain::standard().add(lookalike), nullptr);

    // Removes the framework-id item and alice's items under the root; the host's own item and the
    // lookalike stay.
    ASSERT_EQ(KeychainItemStore::resetKeychainForNewInstall(frameworkId, root()), nullptr);
    auto left = Keychain::standard().copyAllMatching(KeychainQuery{});
    ASSERT_TRUE(left);
    // The order of the two survivors follows the order copyAllMatching returns them in.
    ASSERT_EQ(left->size(), 2u);
    EXPECT_EQ((*left)[0].generic, "com.example.host.own");
    EXPECT_EQ((*left)[1].generic, frameworkId + "Other.x");
    // A second reset with nothing left to remove still succeeds.
    EXPECT_EQ(KeychainItemStore::resetKeychainForNewInstall(frameworkId, root()), nullptr);
}

// Writers of one new item at the same moment (two processes of the host signing in at once) each
// find it missing, then add it: every write succeeds, and the item holds one of their values.
TEST_P(KeychainItemStoreTest, WritersOfOneNewItemAtOnceAllSucceed) {
    constexpr int kWriters = 4;
    // The keyring is slower by far: fewer rounds there meet the same window as often.
    const int rounds = onSecretService() ? 10 : 50;
    for (int round = 0; round < rounds; ++round) {
        // A fresh identifier each round, so every writer of the round finds the item missing.
        const std::string identifier = root() + ".race." + std::to_string(round);
        std::vector<std::unique_ptr<KeychainItemStore>> stores;
        for (int i = 0; i < kWriters; ++i)
            stores.push_back(std::make_unique<KeychainItemStore>(identifier));
        // The barrier releases all four writers at once, widening the overlap between each one's
        // check and its add.
        std::barrier start(kWriters);
        std::vector<ErrorPtr> errors(kWriters);
        std::vector<std::thread> writers;
        for (int i = 0; i < kWriters; ++i) {
            writers.emplace_back([&, i] {
                start.arrive_and_wait();
                errors[i] = stores[i]->setObjects({{identifier, KeychainAttribute::Service},
                                                   {"value " + std::to_string(i),
                                                    KeychainAttribute::ValueData}});
            });
        }
        for (auto& writer : writers)
            writer.join();
        for (const auto& error : errors)
            EXPECT_EQ(error, nullptr) << "round " << round << ": " << error->description();
        // Which writer's value survives is not fixed, so only the common prefix is checked.
        EXPECT_TRUE(toString(stored(identifier).data).starts_with("value ")) << round;
    }
}

// An empty prefix; the name generator labels the cases File and SecretService.
INSTANTIATE_TEST_SUITE_P(, KeychainItemStoreTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "SecretService" : "File"; });
