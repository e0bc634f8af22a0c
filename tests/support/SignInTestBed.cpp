/*
 * Builds the sign-in world for tests. The constructor makes the process trust both test servers,
 * registers the Quarras and users with the shared service, and points the SDK's sign-in at the
 * first server; the helpers then sign in and wait on the main loop through Outcome.
 */
#include "support/SignInTestBed.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "quarra/TVKSDKApplicationDelegate.h"
#include "support/TestSupport.h"

namespace quarra::test {

TVKQuarraPtr signInAliceAt(const std::string& port) {
    auto& auth = TVKQuarraAuthManager::sharedInstance();
    auth.setAuthDNS("127.0.0.1:" + port);
    Outcome signIn;
    auth.loginToAuthServerWithUsername(SignInTestBed::Alice, SignInTestBed::AlicePassword,
                                       signIn.userHandler());
    EXPECT_TRUE(signIn.wait());
    // The description is streamed only when the expectation fails, that is, only when an error was
    // delivered.
    EXPECT_FALSE(signIn.error) << signIn.error->description();
    if (!signIn.user)
        return nullptr;
    // Null when the SDK knows no Quarra with that id.
    return auth.quarraWithId(SignInTestBed::FirstQuarra).valueOr(nullptr);
}

bool launchedAsStage(const std::string& prefix, const char* stage) {
    if (std::string(envValue((prefix + "STAGE").c_str())) != stage)
        return false;
    // This is set before launching, so the SDK opens the data folder that the starting process
    // chose.
    setenv("XDG_DATA_HOME", envValue((prefix + "DATA").c_str()), 1);
    TVKSDKApplicationDelegate::sharedInstance().didFinishLaunchingWithOptions();
    return true;
}

SignInTestBed::SignInTestBed() {
    // Both servers have their own authority; the process trusts the two. The file is the bed's
    // own: the trust store is read again only when its path changes.
    auto trust = first.authorityFile().parent_path() / "trusted-authorities.pem";
    // Concatenating both PEM files lets one SSL_CERT_FILE trust both authorities.
    writeFile(trust, readFile(first.authorityFile()) + readFile(second.authorityFile()));
    setenv("SSL_CERT_FILE", trust.c_str(), 1);

    service.serveSignInHost(first);
    service.serveQuarra(first, FirstQuarra, "First");
    service.serveQuarra(second, SecondQuarra, "Second");
    service.addUser({Alice, AlicePassword, AliceId, {FirstQuarra, SecondQuarra}, FirstQuarra});
    service.addUser({Bob, "hunter2", 7, {SecondQuarra}, std::nullopt});
    TVKQuarraAuthManager::sharedInstance().setAuthDNS("127.0.0.1:" + std::to_string(first.port()));
}

SignInTestBed::~SignInTestBed() {
    TVKQuarraManager::sharedInstance().cancelAllRequests();
}

TVKUserInternalPtr SignInTestBed::signIn(const std::string& username, const std::string& password) {
    Outcome outcome;
    TVKQuarraAuthManager::sharedInstance().loginToAuthServerWithUsername(username, password,
                                                                         outcome.userHandler());
    EXPECT_TRUE(outcome.wait());
    EXPECT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_TRUE(outcome.user);
    return outcome.user;
}

TVKQuarraPtr SignInTestBed::quarra(std::uint64_t Id) const {
    return TVKQuarraAuthManager::sharedInstance().quarraWithId(Id).valueOr(nullptr);
}

std::size_t SignInTestBed::count(const std::string& endpoint) const {
    // A leading "/" marks a sign-in host path used as is, while "objects/users/me" goes through
    // apiPath first; both servers' requests are summed, since either may have received it.
    std::string path = endpoint.starts_with("/") ? endpoint : service.apiPath(endpoint);
    return first.requests(path).size() + second.requests(path).size();
}

}  // namespace quarra::test
