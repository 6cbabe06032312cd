// The server's sign-in against a local fake relay, on a real catalogue file, with the machine's addresses
// replaced by a list the test controls.
#include "account/sign_in.h"

#include <gtest/gtest.h>

#include "account/server_id.h"
#include "support/fake_relay.h"
#include "support/temp_dir.h"

namespace vidloom::account {
namespace {

using nlohmann::json;
using vidloom::testing::FakeAccountRelay;
using vidloom::testing::read_file;
using vidloom::testing::TempDir;

// A LAN URL from its parts (addresses of the home network and ports are kept apart in the test's text).
std::string lan(const std::string& host, int port) { return "http://" + host + ":" + std::to_string(port); }

class SignInTest : public ::testing::Test {
protected:
    // The fixture points the settings at a temporary data directory and at the fake relay, then
    // opens the catalogue database inside that directory. It also replaces how the account lists
    // the machine's addresses, so each test can change them between calls.
    SignInTest() {
        settings.data_dir = data.path();
        settings.cloud_base = relay.base_url();
        settings.access_token = "household-access";
        catalogue = catalogue::Catalogue::open(data / "vidloom.db");
        account = std::make_unique<ServerAccount>(settings, std::chrono::milliseconds(1500));
        // The lambda captures this and reads addresses each time it is called, so assigning
        // addresses later changes what the next announcement uses.
        account->set_address_lister([this] { return addresses; });
    }

    // Returns all PUTs to the relay's server route so far, in order. Tests use the count to tell
    // whether an identity call announced again.
    std::vector<testing::RecordedRequest> announcements() const { return relay.requests_to(FakeAccountRelay::SERVER); }
    // Reads the stored server_auth row through a fresh session. The result is empty when no one is
    // signed in.
    std::optional<catalogue::ServerAuth> stored() { return catalogue->session().server_auth(); }

    TempDir data;
    FakeAccountRelay relay;
    config::Settings settings;
    std::shared_ptr<catalogue::Catalogue> catalogue;
    std::unique_ptr<ServerAccount> account;
    std::vector<std::string> addresses{"10.5.0.2", "192.168.0.7"};
    // A request that came in as localhost, on the port the server listens on.
    const RequestOrigin localhost{"http", "localhost:8789", 8789};
};

TEST_F(SignInTest, VerificationStoresTheSessionAndAnnouncesTheServer) {
    // One verify call both stores the session in the catalogue and announces the server. The
    // stored row has id 1.
    const RelaySession session = account->verify(*catalogue, "Ann@Example.com", "123456", localhost);
    EXPECT_EQ(session.token, "session-1");

    const auto row = stored();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id, 1);
    EXPECT_EQ(row->email, "Ann@Example.com");
    EXPECT_EQ(row->token, "session-1");
    EXPECT_EQ(json::parse(row->user_json), json({{"email", "Ann@Example.com"}, {"name", "Household"}}));
    ASSERT_TRUE(row->updated_at);

    const auto sent = announcements();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("authorization"), "Bearer session-1");
    // server_id is the content of the server-id file in the data directory. token is the access
    // token from settings, not the relay session.
    EXPECT_EQ(sent[0].json(), json({{"server_id", read_file(data / "server-id")},
                                    {"lan_url", lan("192.168.0.7", 8789)},
                                    {"name", short_host_name()},
                                    {"token", "household-access"}}));
    EXPECT_EQ(account->announced_url(), lan("192.168.0.7", 8789));
    // The device name sent to the relay is "server:" followed by the short host name.
    EXPECT_EQ(json::parse(relay.requests_to(FakeAccountRelay::VERIFY).at(0).body)["device"],
              "server:" + short_host_name());

    const Identity identity = account->identity(*catalogue, localhost);
    EXPECT_TRUE(identity.signed_in);
    EXPECT_TRUE(identity.cloud);
    EXPECT_EQ(identity.token, "session-1");
    EXPECT_EQ(identity.user["name"], "Household");
    EXPECT_EQ(identity.updated_at, row->updated_at);
    // identity announces again only when the URL it would announce differs from the last accepted
    // one. Here the URL matches, so the count stays at 1.
    EXPECT_EQ(announcements().size(), 1u);  // nothing changed: no call
}

TEST_F(SignInTest, TheAnnouncementFollowsTheAddress) {
    account->verify(*catalogue, "ann@example.com", "123456", localhost);
    ASSERT_EQ(announcements().size(), 1u);

    // The new address list makes the next identity call announce 172.20.0.3. The call after that
    // finds the URL unchanged and sends nothing.
    addresses = {"172.20.0.3"};
    account->identity(*catalogue, localhost);
    ASSERT_EQ(announcements().size(), 2u);
    EXPECT_EQ(announcements()[1].json()["lan_url"], lan("172.20.0.3", 8789));
    account->identity(*catalogue, localhost);
    EXPECT_EQ(announcements().size(), 2u);

    // A request by a .local name announces that name; the machine's addresses are not even asked for.
    addresses.clear();
    // The port from the origin, 8789, stays in the announced .local URL.
    account->identity(*catalogue, {"http", "studio.local:8789", 8789});
    ASSERT_EQ(announcements().size(), 3u);
    EXPECT_EQ(announcements()[2].json()["lan_url"], "http://studio.local:8789");

    // A refused announcement leaves the last accepted URL, and every identity request tries again.
    relay.answer("PUT", FakeAccountRelay::SERVER, 503, R"({"error":"maintenance"})");
    addresses = {"192.168.0.9"};
    // Both calls announce and both are refused, so the count goes from 3 to 5 while announced_url
    // stays at the .local URL.
    account->identity(*catalogue, localhost);
    account->identity(*catalogue, localhost);
    EXPECT_EQ(announcements().size(), 5u);
    EXPECT_EQ(account->announced_url(), "http://studio.local:8789");
    relay.answer("PUT", FakeAccountRelay::SERVER, 200, R"({"ok":true})");
    // Once the relay accepts again, the pending address is announced and remembered. The next call
    // sends nothing, which leaves the count at 6.
    account->identity(*catalogue, localhost);
    EXPECT_EQ(account->announced_url(), lan("192.168.0.9", 8789));
    account->identity(*catalogue, localhost);
    EXPECT_EQ(announcements().size(), 6u);

    // The same id every time.
    for (const auto& sent : announcements()) EXPECT_EQ(sent.json()["server_id"], read_file(data / "server-id"));
}

TEST_F(SignInTest, VerifyingAgainReplacesTheSession) {
    account->verify(*catalogue, "ann@example.com", "123456", localhost);
    const auto first = stored();
    // A second verify overwrites the single row rather than adding one. The fake now hands out
    // session-2, and the announcement uses it.
    account->verify(*catalogue, "bob@example.com", "123456", localhost);
    const auto second = stored();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->token, "session-2");
    EXPECT_EQ(second->email, "bob@example.com");
    EXPECT_EQ(json::parse(second->user_json)["email"], "bob@example.com");
    // updated_at must move forward between the two saves.
    EXPECT_GT(*second->updated_at, *first->updated_at);
    EXPECT_EQ(announcements().back().header("authorization"), "Bearer session-2");
}

TEST_F(SignInTest, AFailedVerificationStoresNothing) {
    // The fake refuses this code. The second attempt below gets a 200 without a token. Neither
    // attempt leaves a row or an announcement behind.
    EXPECT_THROW(account->verify(*catalogue, "ann@example.com", "999999", localhost), RelayError);
    relay.answer("POST", FakeAccountRelay::VERIFY, 200, R"({"user": {"email": "ann@example.com"}})");
    EXPECT_THROW(account->verify(*catalogue, "ann@example.com", "123456", localhost), RelayError);
    EXPECT_FALSE(stored());
    EXPECT_TRUE(announcements().empty());
    EXPECT_FALSE(account->identity(*catalogue, localhost).signed_in);
}

TEST_F(SignInTest, SigningOut) {
    // Not signed in: the relay hears nothing.
    account->sign_out(*catalogue);
    EXPECT_TRUE(relay.requests_to(FakeAccountRelay::SIGNOUT).empty());

    account->verify(*catalogue, "ann@example.com", "123456", localhost);
    account->sign_out(*catalogue);
    const auto signouts = relay.requests_to(FakeAccountRelay::SIGNOUT);
    ASSERT_EQ(signouts.size(), 1u);
    EXPECT_EQ(signouts[0].header("authorization"), "Bearer session-1");
    EXPECT_FALSE(stored());
    const Identity after = account->identity(*catalogue, localhost);
    EXPECT_FALSE(after.signed_in);
    // cloud only reports that a relay is configured, so it stays true after signing out.
    EXPECT_TRUE(after.cloud);

    // A relay that refuses or has gone does not keep the server signed in.
    account->verify(*catalogue, "ann@example.com", "123456", localhost);
    // The local row is removed even though the relay answers 500.
    relay.answer("POST", FakeAccountRelay::SIGNOUT, 500, "{}");
    account->sign_out(*catalogue);
    EXPECT_FALSE(stored());
    account->verify(*catalogue, "ann@example.com", "123456", localhost);
    config::Settings without_relay = settings;
    without_relay.cloud_base.clear();
    // This account has no cloud_base and is built with one argument. Its sign_out still clears the
    // row stored through the first account, because both use the same catalogue.
    ServerAccount unconfigured(without_relay);
    unconfigured.sign_out(*catalogue);
    EXPECT_FALSE(stored());
    EXPECT_FALSE(unconfigured.identity(*catalogue, localhost).cloud);
}

TEST_F(SignInTest, AnUnreadableStoredUserStandsForItsAddress) {
    catalogue::ServerAuth row;
    row.email = "ann@example.com";
    row.token = "stored-token";
    // The stored user is invalid JSON, so identity falls back to an object holding only the stored
    // email.
    row.user_json = "{not json";
    auto db = catalogue->session();
    // The row is written straight to the catalogue without going through verify, and with no
    // updated_at set.
    db.save(row);
    db.commit();
    const Identity identity = account->identity(*catalogue, localhost);
    EXPECT_TRUE(identity.signed_in);
    EXPECT_EQ(identity.user, nlohmann::ordered_json({{"email", "ann@example.com"}}));
    EXPECT_EQ(identity.token, "stored-token");
    // The row's own time; SQLite's default when none was written.
    EXPECT_TRUE(identity.updated_at);
}

}  // namespace
}  // namespace vidloom::account
