/*
 * Tests for the sign-in manager singleton, in two parts. The first part feeds hand-built JSON
 * replies straight into the manager's static converters and session-storing calls. The second part
 * runs whole flows against local test servers through the SignInTestBed fixture: password sign-in,
 * Quarra switching, remote checks, refresh and logout. A FailingKeychainStore wrapped around the
 * real store makes keychain reads or writes fail on demand. Outcome records each handler call with
 * its user and error. Checks of `calls` made without `wait()` show that the handler already ran
 * before the call returned.
 */
#include "auth/TVKQuarraAuthManager.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>

#include "auth/KeychainItemStore.h"
#include "quarra/TVKQuarraAuth.h"
#include "auth/TVKQuarraAuthInternal.h"
#include "quarra/TVKErrors.h"
#include "core/TVKQuarraConfigurationManager.h"
#include "quarra/TVKSDKApplicationDelegate.h"
#include "platform/Keychain.h"
#include "platform/NetworkReachability.h"
#include "platform/UserDefaults.h"
#include "sso/SSOErrorUtilities.h"
#include "storage/crypt/KeychainItemStoreCrypt.h"
#include "support/FailingKeychainStore.h"
#include "support/SignInTestBed.h"
#include "support/TestSupport.h"

// Declared so posix_spawn can hand the child this process's environment, including the restore
// variables set just before the spawn.
extern char** environ;

namespace quarra {
namespace {

using test::Outcome;
using test::QuarraTestService;
using test::Reply;
using test::SignInTestBed;

// Every call goes to the one shared instance, so each step of a test sees the session, user and
// flags left by the steps before it.
TVKQuarraAuthManager& auth() {
    return TVKQuarraAuthManager::sharedInstance();
}

// --- Replies of the sign-in host and the Quarras, without a server

TEST(SignInReplies, PasswordSignInReplyTakesTheShapeOfAQuarraReply) {
    // Four Quarras: a small numeric id, a numeric id above 32 bits, an id sent as text, and the id
    // "x", which cannot be read as a number. B and B2 both sit on the default host.
    Json reply = {{"responseStatus", "SUCCESS"},
                  {"sessionid", "s"},
                  {"defaultUrl", "b.example.com"},
                  {"quarras",
                   {{{"quarraID", 1}, {"name", "A"}, {"dnsName", "a.example.com"}},
                    {{"quarraID", 5'000'000'001}, {"name", "B"}, {"dnsName", "b.example.com"}},
                    {{"quarraID", "6000000002"}, {"name", "B2"}, {"dnsName", "b.example.com"}},
                    {{"quarraID", "x"}, {"name", "broken"}, {"dnsName", "c.example.com"}}}}};
    // Static conversion, so no signed-in state is needed.
    Json converted = TVKQuarraAuthManager::authServerResponseToQuarraServerResponse(reply);
    // The key `sessionid` comes back spelled `sessionId`.
    EXPECT_EQ(converted["sessionId"], "s");
    EXPECT_EQ(converted["responseStatus"], "SUCCESS");
    // Two Quarras on the default host: the later one is current. Unusable ids are left out.
    EXPECT_EQ(converted["quarraId"], 6'000'000'002u);
    // Four entries in and three out: only the "x" entry is dropped.
    ASSERT_EQ(converted["quarraIds"].size(), 3u);
    // Index 1 is B, so the input order survives. `quarraID`, `name` and `dnsName` become `id`,
    // `name` and `url`, and the large id stays an unsigned number.
    EXPECT_EQ(converted["quarraIds"][1],
              Json({{"id", 5'000'000'001u}, {"name", "B"}, {"url", "b.example.com"}}));

    // No Quarra is on this host, so the `quarraId` key is left out entirely rather than set to
    // some default.
    reply["defaultUrl"] = "elsewhere.example.com";
    EXPECT_FALSE(
        TVKQuarraAuthManager::authServerResponseToQuarraServerResponse(reply).contains("quarraId"));
    // A failure reply passes through unchanged and compares equal to its input.
    Json failure = {{"responseStatus", "FAILURE"}, {"errors", Json::array()}};
    EXPECT_EQ(TVKQuarraAuthManager::authServerResponseToQuarraServerResponse(failure), failure);
}

// One table drives both parsers. The auth type and the chosen profile are checked for each `data`
// value.
TEST(SignInReplies, DiscoveryNamesTheSignInMethod) {
    Json profile = {{"as_metadata", {{"issuer", "https://idp"}}}};
    Json noMetadata = {{"as_metadata", nullptr}};
    // `profile` is null in every case except the single sign-on one, where a usable profile
    // exists.
    struct Case {
        Json data;
        long type;
        Json profile;
    } cases[] = {
        {{{"auth_type", "password"}, {"auth_profiles", {profile}}}, TVKAuthTypePassword, nullptr},
        {{{"auth_type", "sso"}, {"auth_profiles", {noMetadata, profile}}},
         TVKAuthTypeSingleSignOn,
         profile},
        {{{"auth_type", "sso"}, {"auth_profiles", {noMetadata}}}, TVKAuthTypeUnknown, nullptr},
        {{{"auth_type", "kerberos"}}, TVKAuthTypeUnknown, nullptr},
        {nullptr, TVKAuthTypeUnknown, nullptr},
    };
    // For "sso" the first profile whose `as_metadata` is not null is chosen, so `noMetadata` is
    // skipped. When only `noMetadata` profiles exist, the type falls back to Unknown. "password"
    // gives no profile even though one is listed.
    for (const Case& c : cases) {
        Json reply = {{"data", c.data}};
        // Streaming `reply` prints the failing case in the test output.
        EXPECT_EQ(TVKQuarraAuthManager::authTypeFromResponse(reply), c.type) << reply;
        EXPECT_EQ(TVKQuarraAuthManager::oauthProfileFromResponse(reply), c.profile) << reply;
    }
}

// The same reply is stored twice, once with ids as numbers and once as text, and must give
// identical numeric ids.
TEST(SignInReplies, QuarraRepliesGiveTheSameUserWithIdsAsNumbersOrText) {
    Json quarraIds = {{{"id", 3}, {"name", "A"}, {"url", "a.example.com:8443"}},
                      {{"id", "5000000001"}, {"name", "B"}, {"url", "b.example.com"}}};
    std::pair<Json, Json> ids[] = {{5'000'000'001u, 9'000'000'007u}, {"5000000001", "9000000007"}};
    for (const auto& [quarraId, userId] : ids) {
        // The generation passed is the current one, so the update is expected to be accepted.
        ASSERT_TRUE(auth().updateSessionInfo("carol", std::nullopt, false,
                                             {{"sessionId", "s"},
                                              {"quarraIds", quarraIds},
                                              {"quarraId", quarraId},
                                              {"userId", userId}},
                                             auth().sessionGeneration(), true));
        auto user = auth().currentUser();
        EXPECT_EQ(user->currentQuarra()->Id(), 5'000'000'001u);
        EXPECT_EQ(user->userId(), 9'000'000'007u);
        ASSERT_EQ(user->quarras().size(), 2u);
        // The port given in `url` is kept in the Quarra's URL.
        EXPECT_EQ(user->quarras()[0]->URL()->hostAndPort(), "a.example.com:8443");
    }
    // Without a `userId` key, the stored user's id is 0.
    ASSERT_TRUE(auth().updateSessionInfo(
        "carol", std::nullopt, false,
        {{"sessionId", "s"}, {"quarraIds", quarraIds}, {"quarraId", 3}},
        auth().sessionGeneration(), true));
    // The reply has no `userId`, so the id read back here is 0.
    EXPECT_EQ(auth().currentUser()->userId(), 0u);
}

// Each reply lacks a usable current Quarra: id 2 is not in the list, the list is empty, or there
// is no list at all.
TEST(SignInReplies, ReplyWithoutUsableCurrentQuarraStoresNothing) {
    Json quarra = {{"id", 1}, {"name", "A"}, {"url", "a.example.com"}};
    Json replies[] = {
        {{"sessionId", "s"}, {"quarraIds", {quarra}}, {"quarraId", 2}},
        {{"sessionId", "s"}, {"quarraIds", Json::array()}},
        {{"sessionId", "s"}},
    };
    for (const Json& reply : replies) {
        Outcome outcome;
        // The handler is checked right after this call without waiting, so these failures are
        // answered synchronously.
        auth().finalizeAuthorization(reply, nullptr, "dave", std::nullopt, false, auth().sessionGeneration(), true, outcome.sessionHandler());
        // Streaming `reply` names the case that failed.
        ASSERT_EQ(outcome.calls, 1) << reply;
        ASSERT_TRUE(outcome.error);
        EXPECT_TRUE(outcome.error->is(TVKQuarraErrorDomain, -13)) << reply;
        EXPECT_FALSE(outcome.user);
        EXPECT_FALSE(auth().currentUser());
        // Neither the username nor the session reaches the keychain when the reply is refused.
        EXPECT_EQ(KeychainItemStore::getUsername(), std::nullopt);
        EXPECT_EQ(KeychainItemStore::getSessionId(), std::nullopt);
    }

    // Without a current Quarra named, the first one is current.
    Outcome outcome;
    // No `quarraId` key here, so the single listed Quarra, id 1, becomes current.
    auth().finalizeAuthorization({{"sessionId", "s"}, {"quarraIds", {quarra}}}, nullptr, "dave",
                                 std::nullopt, false, auth().sessionGeneration(), true, outcome.sessionHandler());
    ASSERT_FALSE(outcome.error);
    EXPECT_EQ(outcome.user->currentQuarra()->Id(), 1u);
}

// --- Signing in against the test servers

class SignInTest : public ::testing::Test {
  protected:
    // gtest builds a new fixture for each TEST_F, so every test below gets its own bed.
    SignInTestBed bed;
};

TEST_F(SignInTest, PasswordSignInStoresTheSession) {
    // Signs in as alice with the bed's helper and returns the new user.
    auto user = bed.signIn();

    EXPECT_EQ(user, auth().currentUser());
    EXPECT_EQ(user->username(), "alice");
    EXPECT_EQ(user->currentQuarra()->Id(), SignInTestBed::FirstQuarra);
    EXPECT_EQ(user->quarras().size(), 2u);
    EXPECT_EQ(KeychainItemStore::getUsername(), "alice");
    // The stored session id is looked up on the test service, which maps it back to the Quarra it
    // belongs to.
    EXPECT_EQ(bed.service.sessionQuarra(**KeychainItemStore::getSessionId()),
              SignInTestBed::FirstQuarra);
    // No biometric opt-in: the password is not kept.
    EXPECT_EQ(KeychainItemStore::getPassword(), std::nullopt);
    // The archived user is read back from the configuration manager and must equal the live user.
    auto archived = TVKQuarraConfigurationManager::sharedInstance().readUserForUsername("alice");
    // The result must both be present and point to a user.
    ASSERT_TRUE(archived && *archived);
    EXPECT_TRUE((*archived)->isEqual(*user));
    // `valueOr(std::nullopt)` turns a read error into an empty optional. The check therefore
    // passes only when the read succeeds and a value exists.
    EXPECT_TRUE(
        KeychainItemStoreCrypt::getFileEncryptionKeyForUsername("alice").valueOr(std::nullopt));
    EXPECT_TRUE(
        KeychainItemStoreCrypt::getEncryptedUsernameForUsername("alice").valueOr(std::nullopt));
    EXPECT_FALSE(auth().sessionIsInvalid());
    // Exactly one request reached the first server's sign-in host path.
    auto sent = bed.first.requests("/auth/api");
    ASSERT_EQ(sent.size(), 1u);
    // Username and password are form-encoded in the request body.
    EXPECT_EQ(sent[0].body, "password=secret&username=alice");
}

TEST_F(SignInTest, IdsSentAsTextGiveTheSameUser) {
    // The test service now sends every id as text.
    bed.service.setIdsAsStrings(true);
    auto user = bed.signIn();
    EXPECT_EQ(user->currentQuarra()->Id(), SignInTestBed::FirstQuarra);
    ASSERT_EQ(user->quarras().size(), 2u);
    EXPECT_EQ(user->quarras()[1]->Id(), SignInTestBed::SecondQuarra);

    Outcome outcome;
    // The retry count is 3 and the current generation is passed.
    auth().switchCurrentQuarra(bed.quarra(SignInTestBed::SecondQuarra), 3, auth().sessionGeneration(), outcome.sessionHandler());
    ASSERT_TRUE(outcome.wait());
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    // The user id is read as a number even though the service sent it as text.
    EXPECT_EQ(outcome.user->userId(), SignInTestBed::AliceId);
    EXPECT_EQ(outcome.user->currentQuarra()->Id(), SignInTestBed::SecondQuarra);
}

TEST_F(SignInTest, PasswordIsKeptOnlyWithBiometricOptIn) {
    auto& defaults = UserDefaults::standard();
    // The opt-in flag is set before signing in, so this sign-in keeps the password.
    defaults.setBool(true, auth().userDefaultsBiometricAuthenticationUserSelectedKey());
    bed.signIn();
    EXPECT_EQ(KeychainItemStore::getPassword(), "secret");

    // Refreshing signs in with the session; the kept password stays.
    Outcome refresh;
    // Uses the stored session, not the password; the password entry is left untouched.
    auth().refreshUserWithHandler(refresh.userHandler());
    ASSERT_TRUE(refresh.wait());
    ASSERT_FALSE(refresh.error) << refresh.error->description();
    EXPECT_EQ(KeychainItemStore::getPassword(), "secret");

    // A sign-in that is not to keep the password deletes the one kept before.
    Outcome again;
    // This overload passes false explicitly, and the password kept earlier is deleted.
    auth().loginToAuthServerWithUsername("alice", "secret", false, again.userHandler());
    ASSERT_TRUE(again.wait());
    ASSERT_FALSE(again.error);
    EXPECT_EQ(KeychainItemStore::getPassword(), std::nullopt);
}

TEST_F(SignInTest, WrongPasswordLeavesTheSignedInUser) {
    auto user = bed.signIn();
    auto session = *KeychainItemStore::getSessionId();
    Outcome outcome;
    // The failed sign-in changes nothing: the current user, the session id and the stored username
    // all remain alice's.
    auth().loginToAuthServerWithUsername("bob", "wrong", outcome.userHandler());
    ASSERT_TRUE(outcome.wait());
    ASSERT_TRUE(outcome.error);
    // The wrong password is reported as error -1 in the authorization domain.
    EXPECT_TRUE(outcome.error->is(TVKAuthorizationErrorDomain, -1));
    EXPECT_FALSE(outcome.user);
    EXPECT_EQ(auth().currentUser(), user);
    EXPECT_EQ(*KeychainItemStore::getSessionId(), session);
    EXPECT_EQ(KeychainItemStore::getUsername(), "alice");
}

TEST_F(SignInTest, AuthenticationAsksForTheUserWhoCannotBeAskedYet) {
    // Nobody signed in.
    Outcome nobody;
    // No user is signed in, and the answer is -20.
    auth().authenticateWithHandler(nobody.userHandler());
    ASSERT_TRUE(nobody.wait());
    EXPECT_TRUE(nobody.error->is(TVKAuthorizationErrorDomain, -20));

    bed.signIn();
    Outcome password;
    auth().authenticateWithHandler(password.userHandler());
    ASSERT_TRUE(password.wait());
    EXPECT_TRUE(password.error->is(TVKAuthorizationErrorDomain, -20));
    // Only one discovery request was counted, so the first call, made with nobody signed in, sent
    // none.
    EXPECT_EQ(bed.count("/auth/discovery"), 1u);

    // The test service now reports single sign-on for alice.
    bed.service.setSingleSignOnUser("alice");
    Outcome sso;
    auth().authenticateWithHandler(sso.userHandler());
    ASSERT_TRUE(sso.wait());
    // The profile's metadata lacks the required fields: single sign-on reports them.
    EXPECT_TRUE(sso.error->is(SSOGeneralErrorDomain, SSOErrorCodeInvalidMetadata));
    EXPECT_EQ(sso.user, auth().currentUser());
    // The user stays current and the handler fires exactly once, even on the single sign-on error.
    EXPECT_EQ(sso.calls, 1);
}

// The second half of SignedInUserComesBackInANewProcess; skipped unless started by it.
TEST(SignInRestoreHost, RestoredProcess) {
    // Set only by the parent test. In an ordinary run the test skips itself.
    const char* data = getenv("QUARRA_TEST_RESTORE_DATA");
    if (!data)
        GTEST_SKIP() << "runs only as the second process of a restore test";
    // Points the data directory at the parent's, so the launch below finds the files the parent
    // stored.
    setenv("XDG_DATA_HOME", data, 1);
    // Launch restores the signed-in user from the stored state.
    TVKSDKApplicationDelegate::sharedInstance().didFinishLaunchingWithOptions();

    auto user = auth().currentUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->username(), "alice");
    EXPECT_EQ(user->currentQuarra()->Id(), SignInTestBed::FirstQuarra);
    // The restored session id must be the parent's, passed in through the environment.
    EXPECT_EQ(user->sessionId(), getenv("QUARRA_TEST_RESTORE_SESSION"));
    // The restored session works at once, without signing in again.
    Outcome outcome;
    // A plain request with the restored session must succeed. The parent later checks that it sent
    // no Quarra sign-in.
    TVKQuarraManager::sharedInstance().requestQuarraEndpoint(
        "objects/users/me", user->currentQuarra(), TVKQuarraRequestMethodGET, {},
        TVKQuarraParameterEncodingFormURL, outcome.requestHandler());
    ASSERT_TRUE(outcome.wait());
    EXPECT_FALSE(outcome.error) << outcome.error->description();
}

TEST_F(SignInTest, SignedInUserComesBackInANewProcess) {
    bed.signIn();
    std::string data = getenv("XDG_DATA_HOME");
    // The outer dereference unwraps the keychain result, and the inner one unwraps the optional
    // session.
    std::string session = **KeychainItemStore::getSessionId();
    setenv("QUARRA_TEST_RESTORE_DATA", data.c_str(), 1);
    setenv("QUARRA_TEST_RESTORE_SESSION", session.c_str(), 1);
    // Re-runs the very same test binary, found through /proc/self/exe on Linux.
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    // The filter restricts the child to the restore test alone.
    std::string filter = "--gtest_filter=SignInRestoreHost.RestoredProcess";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child;
    // Passing `environ` hands the child the two variables just set.
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Unset so that the restore test skips itself if it later runs in this parent process.
    unsetenv("QUARRA_TEST_RESTORE_DATA");
    // The child passes only if it exits normally with status 0, meaning its restore test passed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's one request reached the bed's servers, with no Quarra sign-in ("auth") and no
    // new host sign-in beyond the parent's single /auth/api request.
    EXPECT_EQ(bed.count("objects/users/me"), 1u);
    EXPECT_EQ(bed.count("auth"), 0u);
    EXPECT_EQ(bed.count("/auth/api"), 1u);
}

// --- Switching, checking, refreshing, logging out

TEST_F(SignInTest, SwitchingAnswersWithoutRequestWhenItCannot) {
    bed.signIn();
    Outcome noRetries;
    // Zero retries: answered synchronously with -13, and the requested Quarra id is placed in the
    // error's userInfo.
    auth().switchCurrentQuarra(bed.quarra(SignInTestBed::SecondQuarra), 0, auth().sessionGeneration(), noRetries.sessionHandler());
    ASSERT_EQ(noRetries.calls, 1);
    EXPECT_TRUE(noRetries.error->is(TVKQuarraErrorDomain, -13));
    EXPECT_EQ(noRetries.error->userInfo()[TVKQuarraRequestedQuarraIDKey],
              SignInTestBed::SecondQuarra);

    Outcome notMember;
    // Id 99 is not among alice's Quarras, so the call is refused at once with -3 and no request is
    // sent.
    auth().switchCurrentQuarra(std::make_shared<TVKQuarra>(99, "other", "127.0.0.1:1"), 3, auth().sessionGeneration(), notMember.sessionHandler());
    ASSERT_EQ(notMember.calls, 1);
    EXPECT_TRUE(notMember.error->is(TVKAuthorizationErrorDomain, -3));

    // Not forced, to the current Quarra: answered at once.
    Outcome current;
    // Not forced, and the target is already current: answered synchronously, and the "auth" count
    // stays 0.
    auth().loginToQuarraServer(bed.quarra(SignInTestBed::FirstQuarra), false, auth().sessionGeneration(), current.sessionHandler());
    ASSERT_EQ(current.calls, 1);
    EXPECT_FALSE(current.error);
    EXPECT_EQ(bed.count("auth"), 0u);

    // Forced: the "auth" exchange always runs.
    Outcome forced;
    // Forced login runs the exchange even for the current Quarra, raising the "auth" count to 1.
    auth().loginToQuarraServer(bed.quarra(SignInTestBed::FirstQuarra), true, auth().sessionGeneration(), forced.sessionHandler());
    ASSERT_TRUE(forced.wait());
    EXPECT_FALSE(forced.error);
    EXPECT_EQ(bed.count("auth"), 1u);
}

TEST_F(SignInTest, SwitchingSignsInToTheOtherQuarra) {
    auto before = bed.signIn();
    // Saved to check what the switch sends and that a new session replaces it.
    auto oldSession = *KeychainItemStore::getSessionId();
    Outcome outcome;
    auth().switchCurrentQuarra(bed.quarra(SignInTestBed::SecondQuarra), 3, auth().sessionGeneration(), outcome.sessionHandler());
    ASSERT_TRUE(outcome.wait());
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(outcome.user->currentQuarra()->Id(), SignInTestBed::SecondQuarra);
    EXPECT_EQ(outcome.user->userId(), SignInTestBed::AliceId);
    EXPECT_NE(*KeychainItemStore::getSessionId(), oldSession);
    // The old session id goes to the second Quarra as the password field.
    auto sent = bed.second.requests(bed.service.apiPath("auth"));
    ASSERT_EQ(sent.size(), 1u);
    // The previous session id serves as the password of the Quarra sign-in.
    EXPECT_EQ(sent[0].body, "password=" + *oldSession + "&username=alice");

    // The server signs in to another Quarra than asked: -13 at once, no retry.
    bed.service.setAuthMakesCurrent(SignInTestBed::SecondQuarra);
    Outcome elsewhere;
    auth().switchCurrentQuarra(bed.quarra(SignInTestBed::FirstQuarra), 3, auth().sessionGeneration(), elsewhere.sessionHandler());
    ASSERT_TRUE(elsewhere.wait());
    EXPECT_TRUE(elsewhere.error->is(TVKQuarraErrorDomain, -13));
    // Two exchanges in all, one per switch, which proves the mismatch caused no retry.
    EXPECT_EQ(bed.count("auth"), 2u);
}

TEST_F(SignInTest, RejectedSessionAsksTheUserAndSendsNoMoreSignIns) {
    bed.signIn();
    // The test service rejects every session from now on.
    bed.service.expireSessions();
    Outcome outcome;
    auth().switchCurrentQuarra(bed.quarra(SignInTestBed::SecondQuarra), 3, auth().sessionGeneration(), outcome.sessionHandler());
    ASSERT_TRUE(outcome.wait());
    EXPECT_TRUE(outcome.error->is(TVKAuthorizationErrorDomain, -20));
    // The rejection marks the session invalid, and one exchange was sent.
    EXPECT_TRUE(auth().sessionIsInvalid());
    EXPECT_EQ(bed.count("auth"), 1u);

    Outcome again;
    // While the session is marked invalid, the switch answers -20 without sending another
    // exchange.
    auth().switchCurrentQuarra(bed.quarra(SignInTestBed::SecondQuarra), 3, auth().sessionGeneration(), again.sessionHandler());
    ASSERT_TRUE(again.wait());
    EXPECT_TRUE(again.error->is(TVKAuthorizationErrorDomain, -20));
    EXPECT_EQ(bed.count("auth"), 1u);

    // A sign-in makes the session good again.
    bed.signIn();
    // A new password sign-in clears the invalid mark.
    EXPECT_FALSE(auth().sessionIsInvalid());
}

TEST_F(SignInTest, NetworkFailureDuringTheQuarraSignInIsReportedAsSuch) {
    bed.signIn();
    Reply drop;
    drop.dropConnection = true;
    // The second server drops the connection on its sign-in path.
    bed.second.reply(bed.service.apiPath("auth"), drop);
    Outcome outcome;
    auth().switchCurrentQuarra(bed.quarra(SignInTestBed::SecondQuarra), 3, auth().sessionGeneration(), outcome.sessionHandler());
    ASSERT_TRUE(outcome.wait());
    ASSERT_TRUE(outcome.error);
    // A network failure stays outside the authorization domain and does not mark the session
    // invalid.
    EXPECT_NE(outcome.error->domain(), TVKAuthorizationErrorDomain);
    EXPECT_FALSE(auth().sessionIsInvalid());
    // No discovery request follows, and the user stays on the first Quarra.
    EXPECT_EQ(bed.count("/auth/discovery"), 0u);
    EXPECT_EQ(auth().currentUser()->currentQuarra()->Id(), SignInTestBed::FirstQuarra);
}

TEST_F(SignInTest, MissingSessionLogsOutAndTellsTheCaller) {
    bed.signIn();
    TVKUserPtr loggedOut;
    auth().setLogoutHandler([&](const TVKUserPtr& user) { loggedOut = user; });
    // Deletes the session entry. `resetKeychainItem` returns a null error on success.
    KeychainItemStore item(KeychainItemStore::sessionIdentifier());
    EXPECT_EQ(item.resetKeychainItem(), nullptr);

    Outcome outcome;
    auth().switchCurrentQuarra(bed.quarra(SignInTestBed::SecondQuarra), 3, auth().sessionGeneration(), outcome.sessionHandler());
    // The missing session is found before any request, so the handler is called synchronously.
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.error->is(TVKAuthorizationErrorDomain, -20));
    // The logout handler receives the user who was signed in, and the current user is cleared.
    ASSERT_TRUE(loggedOut);
    EXPECT_EQ(loggedOut->username(), "alice");
    EXPECT_FALSE(auth().currentUser());
    EXPECT_EQ(bed.count("auth"), 0u);
}

using FailingStore = test::FailingKeychainStore;

TEST_F(SignInTest, KeychainThatRefusesTheSessionFailsTheSignInAndStoresNothing) {
    // Wraps the real store, so only the chosen kinds of operation fail.
    auto store = std::make_shared<FailingStore>(Keychain::standard().store());
    Keychain::standard().setStore(store);
    // Only writes fail: reads still work, but storing the session does not.
    store->failing = FailingStore::Writes;

    Outcome outcome;
    auth().loginToAuthServerWithUsername("alice", "secret", outcome.userHandler());
    ASSERT_TRUE(outcome.wait());
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain(), KeychainErrorDomain);
    EXPECT_FALSE(outcome.user);
    EXPECT_FALSE(auth().currentUser());
    // Failing is switched off before reading, so the checks below see what was really written.
    store->failing = FailingStore::None;
    EXPECT_EQ(KeychainItemStore::getUsername(), std::nullopt);
    EXPECT_EQ(KeychainItemStore::getSessionId(), std::nullopt);
    // No archived user is left for alice either.
    EXPECT_EQ(TVKQuarraConfigurationManager::sharedInstance().readUserForUsername("alice"),
              nullptr);
}

TEST_F(SignInTest, UnreadableKeychainIsAnErrorNeverALogoutOrAnEmptySecret) {
    auto user = bed.signIn();
    auto store = std::make_shared<FailingStore>(Keychain::standard().store());
    Keychain::standard().setStore(store);
    bool loggedOut = false;
    auth().setLogoutHandler([&](const TVKUserPtr&) { loggedOut = true; });
    const size_t signIns = bed.count("auth");
    // Every keychain operation now fails, including reading the session.
    store->failing = FailingStore::Everything;

    Outcome switched;
    auth().switchCurrentQuarra(bed.quarra(SignInTestBed::SecondQuarra), 3, auth().sessionGeneration(), switched.sessionHandler());
    ASSERT_TRUE(switched.wait());
    ASSERT_TRUE(switched.error);
    // Switching fails with a keychain error, not an authorization one.
    EXPECT_EQ(switched.error->domain(), KeychainErrorDomain);

    Outcome refreshed;
    auth().refreshUserWithHandler(refreshed.userHandler());
    ASSERT_TRUE(refreshed.wait());
    ASSERT_TRUE(refreshed.error);
    EXPECT_EQ(refreshed.error->domain(), KeychainErrorDomain);

    // A read failure is neither a logout nor a missing session: the user stays and no logout runs.
    EXPECT_FALSE(loggedOut);
    EXPECT_EQ(auth().currentUser(), user);
    // No sign-in request was sent, so the count stays as it was before failing was switched on.
    EXPECT_EQ(bed.count("auth"), signIns);  // nothing sent with an empty session

    store->failing = FailingStore::None;
    Outcome again;
    auth().switchCurrentQuarra(bed.quarra(SignInTestBed::SecondQuarra), 3, auth().sessionGeneration(), again.sessionHandler());
    ASSERT_TRUE(again.wait());
    // Once the keychain reads again, the same switch succeeds with the stored session.
    EXPECT_FALSE(again.error);
}

TEST_F(SignInTest, RemoteCheckTellsALiveFromARejectedSession) {
    Outcome nobody;
    bool checked = false;
    // Nobody is signed in, so the handler runs synchronously with false, no user and no error.
    auth().isRemotelyAuthenticatedWithHandler(
        [&](bool authenticated, const TVKUserInternalPtr& user, const ErrorPtr& error) {
            checked = true;
            EXPECT_FALSE(authenticated || user || error);
        });
    EXPECT_TRUE(checked);

    auto user = bed.signIn();
    struct Answer {
        bool done = false, authenticated = false;
        TVKUserInternalPtr user;
        ErrorPtr error;
    };
    // `answer` is captured by reference; `runMainUntil` keeps the frame alive until the handler
    // sets `done`.
    auto check = [] {
        Answer answer;
        auth().isRemotelyAuthenticatedWithHandler(
            [&](bool authenticated, const TVKUserInternalPtr& u, const ErrorPtr& e) {
                answer = {true, authenticated, u, e};
            });
        EXPECT_TRUE(runMainUntil([&] { return answer.done; }));
        return answer;
    };
    Answer live = check();
    EXPECT_TRUE(live.authenticated);
    EXPECT_EQ(live.user, user);
    auto sent = bed.first.requests(bed.service.apiPath("objects/users/me"));
    ASSERT_EQ(sent.size(), 1u);
    // The check asks for the current user with licensing and membership data excluded.
    EXPECT_EQ(sent[0].query, "exclude_app_licensing=true&exclude_quarra_membership=true");

    bed.service.expireSessions();
    // A rejected session gives false with the user and no error, which keeps it apart from a
    // failed request.
    Answer rejected = check();
    EXPECT_FALSE(rejected.authenticated);
    EXPECT_EQ(rejected.user, user);
    EXPECT_FALSE(rejected.error);

    bed.first.reply(bed.service.apiPath("objects/users/me"),
                    QuarraTestService::failure("DOWN_FOR_MAINTENANCE", "later"));
    Answer failed = check();
    EXPECT_FALSE(failed.authenticated);
    ASSERT_TRUE(failed.error);
    EXPECT_TRUE(failed.error->is(TVKQuarraErrorDomain, -5));
}

TEST_F(SignInTest, RefreshGetsAFreshSessionOnTheDefaultQuarra) {
    Outcome nobody;
    // Nobody is signed in: answered synchronously with -20.
    auth().refreshUserWithHandler(nobody.userHandler());
    ASSERT_EQ(nobody.calls, 1);
    EXPECT_TRUE(nobody.error->is(TVKAuthorizationErrorDomain, -20));

    bed.signIn();
    Outcome toSecond;
    // Moves to the second Quarra first, so the refresh below must bring the user back to the
    // first.
    auth().switchCurrentQuarra(bed.quarra(SignInTestBed::SecondQuarra), 3, auth().sessionGeneration(), toSecond.sessionHandler());
    ASSERT_TRUE(toSecond.wait());
    auto session = *KeychainItemStore::getSessionId();

    Outcome refresh;
    auth().refreshUserWithHandler(refresh.userHandler());
    ASSERT_TRUE(refresh.wait());
    ASSERT_FALSE(refresh.error) << refresh.error->description();
    // Refresh signs in again on the first Quarra and stores a new session id.
    EXPECT_EQ(refresh.user->currentQuarra()->Id(), SignInTestBed::FirstQuarra);
    EXPECT_NE(*KeychainItemStore::getSessionId(), session);
    // The second /auth/api request carries the session saved above as its password.
    auto sent = bed.first.requests("/auth/api");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].body, "password=" + *session + "&username=alice");

    // A session the server no longer takes: the user has to sign in.
    bed.service.expireSessions();
    Outcome expired;
    auth().refreshUserWithHandler(expired.userHandler());
    ASSERT_TRUE(expired.wait());
    EXPECT_TRUE(expired.error->is(TVKAuthorizationErrorDomain, -20));
    // An expired session gives -20, and the /auth/api count stays at 2, so no further sign-in was
    // sent.
    EXPECT_EQ(bed.count("/auth/api"), 2u);
}

TEST_F(SignInTest, LogoutClearsTheSessionAndKeepsTheUsersOwnData) {
    auto user = bed.signIn();
    // The passcode and the last attempted username are set up to show that logout keeps them.
    EXPECT_EQ(KeychainItemStore::setPasscode("1234", "alice"), nullptr);
    auth().updateLastAttemptedLoginUsername("alice");
    int calls = 0;
    auth().setLogoutHandler([&](const TVKUserPtr& signedOut) {
        ++calls;
        EXPECT_EQ(signedOut, user);
        // A nested logout does nothing.
        EXPECT_EQ(auth().logout(), nullptr);
    });

    EXPECT_EQ(TVKQuarraAuth::sharedInstance().logout(), nullptr);
    // The second logout finds nobody signed in; the handler count stays at 1.
    EXPECT_EQ(TVKQuarraAuth::sharedInstance().logout(), nullptr);

    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(TVKQuarraAuth::sharedInstance().currentUser());
    EXPECT_EQ(KeychainItemStore::getUsername(), std::nullopt);
    EXPECT_EQ(KeychainItemStore::getSessionId(), std::nullopt);
    EXPECT_EQ(TVKQuarraConfigurationManager::sharedInstance().readUserForUsername("alice"),
              nullptr);
    // The passcode, the last attempted username, the encryption key and the encrypted username all
    // survive logout.
    EXPECT_EQ(KeychainItemStore::getPasscodeForUsername("alice"), "1234");
    EXPECT_EQ(auth().lastAttemptedLoginUsername(), "alice");
    EXPECT_TRUE(
        KeychainItemStoreCrypt::getFileEncryptionKeyForUsername("alice").valueOr(std::nullopt));
    EXPECT_TRUE(
        KeychainItemStoreCrypt::getEncryptedUsernameForUsername("alice").valueOr(std::nullopt));
    // Signing in again afterwards must work, and so must the request that follows.
    bed.signIn();

    // Requests still work after the managers were rebuilt.
    Outcome after;
    TVKQuarraManager::sharedInstance().requestQuarraEndpoint(
        "objects/users/me", bed.quarra(SignInTestBed::FirstQuarra), TVKQuarraRequestMethodGET, {},
        TVKQuarraParameterEncodingFormURL, after.requestHandler());
    ASSERT_TRUE(after.wait());
    EXPECT_FALSE(after.error);
}

TEST_F(SignInTest, LogoutWithAnUnreadableKeychainReportsWhatStaysAndIsFinishedLater) {
    // Biometric opt-in, so alice's password is kept in the keychain.
    UserDefaults::standard().setBool(true,
                                     auth().userDefaultsBiometricAuthenticationUserSelectedKey());
    bed.signIn();
    ASSERT_EQ(KeychainItemStore::getPassword(), SignInTestBed::AlicePassword);
    auto store = std::make_shared<FailingStore>(Keychain::standard().store());
    Keychain::standard().setStore(store);
    int calls = 0;
    auth().setLogoutHandler([&](const TVKUserPtr&) { ++calls; });

    store->failing = FailingStore::Everything;
    // The logout still runs, but it returns a keychain read error because the keychain entries
    // cannot be removed.
    EXPECT_TRUE(isKeychainError(TVKQuarraAuth::sharedInstance().logout(), KeychainReadFailedError));
    // Signed out of this process, and what does not need the keychain is gone.
    EXPECT_EQ(calls, 1);
    // The in-process user and the archived user are gone, even though the keychain failed.
    EXPECT_FALSE(auth().currentUser());
    EXPECT_EQ(TVKQuarraConfigurationManager::sharedInstance().readUserForUsername("alice"),
              nullptr);

    store->failing = FailingStore::None;
    EXPECT_EQ(KeychainItemStore::getPassword(), SignInTestBed::AlicePassword);
    // The password and session are still stored after the failed logout.
    EXPECT_TRUE(KeychainItemStore::getSessionId().valueOr(std::nullopt));
    // Once reads work again, a second logout removes the entries and does not run the handler
    // again.
    EXPECT_EQ(TVKQuarraAuth::sharedInstance().logout(), nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(KeychainItemStore::getUsername(), std::nullopt);
    EXPECT_EQ(KeychainItemStore::getPassword(), std::nullopt);
    EXPECT_EQ(KeychainItemStore::getSessionId(), std::nullopt);
}

TEST_F(SignInTest, InvalidatedSessionIsRejectedByTheServer) {
    // Signed out: nothing changes.
    auth().invalidateSession();
    EXPECT_EQ(KeychainItemStore::getSessionId(), std::nullopt);

    bed.signIn();
    TVKQuarraAuthInternal::sharedInstance().invalidateSession();
    // After invalidation the keychain holds exactly this session id instead of the signed-in one.
    EXPECT_EQ(KeychainItemStore::getSessionId(), "5038271946");
    Outcome outcome;
    // The server treats that session as not authenticated, and the check reports no error.
    auth().isRemotelyAuthenticatedWithHandler(
        [&](bool authenticated, const TVKUserInternalPtr&, const ErrorPtr& error) {
            outcome.calls++;
            EXPECT_FALSE(authenticated);
            EXPECT_FALSE(error);
        });
    ASSERT_TRUE(outcome.wait());
}

TEST_F(SignInTest, InternalFacadeChangesTheSignInHost) {
    auto& internal = TVKQuarraAuthInternal::sharedInstance();
    // The second server now acts as sign-in host, and its address is set as the sign-in host
    // through the internal facade.
    bed.service.serveSignInHost(bed.second);
    internal.setAuthDNS("127.0.0.1:" + std::to_string(bed.second.port()));
    // The internal facade and the manager report the same sign-in host.
    EXPECT_EQ(internal.authDNS(), auth().authDNS());

    Outcome outcome;
    internal.authenticateWithUsername(
        "alice", "secret", [&](const TVKUserPtr& user, const ErrorPtr& error) {
            outcome.calls++;
            outcome.error = error;
            EXPECT_EQ(user, TVKQuarraAuth::sharedInstance().currentUser());
        });
    ASSERT_TRUE(outcome.wait());
    EXPECT_FALSE(outcome.error);
    // The sign-in went only to the second server.
    EXPECT_EQ(bed.second.requests("/auth/api").size(), 1u);
    EXPECT_EQ(bed.first.requests("/auth/api").size(), 0u);
    auto found = internal.quarraWithId(SignInTestBed::SecondQuarra);
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)->Id(), SignInTestBed::SecondQuarra);
    // Id 1 is not one of the signed-in user's Quarras, so the lookup returns an error with the
    // insufficient-access code.
    auto missing = internal.quarraWithId(1);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error()->is(TVKAuthorizationErrorDomain,
                                    TVKAuthorizationInsufficientAccessErrorCode));
}

}  // namespace
}  // namespace quarra
