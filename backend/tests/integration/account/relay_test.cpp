// The relay client against a local fake of the account relay: what goes on the wire, and how each way the
// relay can fail reaches the caller.
#include "account/relay.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/errors.h"
#include "support/fake_relay.h"
#include "support/ports.h"

namespace vidloom::account {
namespace {

using nlohmann::json;
using vidloom::testing::FakeAccountRelay;

// What the API answers for the failure: a refusal keeps the relay's status, the rest go by their kind.
int answered_status(const RelayError& e) { return e.refusal_status().value_or(api::status_of(e.kind())); }

class RelayTest : public ::testing::Test {
protected:
    // Builds a client for any base URL with the same 1.5 s timeout as the fixture's own client. An
    // empty base gives a client whose configured() is false, as NoRelayAndNoListener checks.
    Relay relay_at(std::string base) {
        return Relay(RelayOptions{.base = std::move(base), .timeout = std::chrono::milliseconds(1500)});
    }
    // Declared before relay so it is built first: relay's initializer reads fake.base_url(), and
    // members are initialized in declaration order.
    FakeAccountRelay fake;
    Relay relay{RelayOptions{.base = fake.base_url(), .timeout = std::chrono::milliseconds(1500)}};
};

TEST_F(RelayTest, EachCallSendsWhatTheRelayExpects) {
    // An empty invite is left out of the request body entirely, as codes[0] below shows. The
    // return value is the relay's parsed answer, compared here as compact JSON text.
    EXPECT_EQ(relay.request_code("ann@example.com", "").dump(), R"({"sent":true,"email":"ann@example.com"})");
    relay.request_code("ann@example.com", "family-invite");
    // The email reaches the relay with its capitals intact. The token comes from the fake, which
    // gives session-1 to the first verification it sees.
    const RelaySession session = relay.verify("Ann@Example.com", "123456", "server:studio");
    EXPECT_EQ(session.token, "session-1");
    EXPECT_EQ(session.user.dump(), R"({"email":"Ann@Example.com","name":"Household"})");
    // The four fields become server_id, lan_url, name and token in the PUT body, in that order, as
    // checked further down.
    relay.announce(session.token, {"0123456789abcdef", "http://studio.local:8789", "studio", "access"});
    relay.sign_out(session.token);

    // The fake records requests per route in arrival order, so index 0 is the call without an
    // invite and index 1 the one with it.
    const auto codes = fake.requests_to(FakeAccountRelay::REQUEST_CODE);
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[0].json(), json({{"email", "ann@example.com"}}));
    EXPECT_EQ(codes[1].json(), json({{"email", "ann@example.com"}, {"invite", "family-invite"}}));
    // Requesting a code and verifying carry no Authorization header. Only announce and sign_out
    // send the session, as a bearer token.
    EXPECT_FALSE(codes[0].header("authorization"));
    const auto verify = fake.requests_to(FakeAccountRelay::VERIFY);
    ASSERT_EQ(verify.size(), 1u);
    EXPECT_EQ(verify[0].method, "POST");
    EXPECT_EQ(verify[0].json(), json({{"email", "Ann@Example.com"}, {"code", "123456"}, {"device", "server:studio"}}));
    EXPECT_FALSE(verify[0].header("authorization"));
    const auto announced = fake.requests_to(FakeAccountRelay::SERVER);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].method, "PUT");
    EXPECT_EQ(announced[0].header("authorization"), "Bearer session-1");
    EXPECT_EQ(announced[0].header("content-type"), "application/json");
    EXPECT_EQ(announced[0].json(), json({{"server_id", "0123456789abcdef"},
                                         {"lan_url", "http://studio.local:8789"},
                                         {"name", "studio"},
                                         {"token", "access"}}));
    const auto signout = fake.requests_to(FakeAccountRelay::SIGNOUT);
    ASSERT_EQ(signout.size(), 1u);
    EXPECT_EQ(signout[0].header("authorization"), "Bearer session-1");
    // Sign-out sends the session only in the header and leaves the body empty.
    EXPECT_EQ(signout[0].body, "");
}

TEST_F(RelayTest, FailuresCarryTheStatusTheClientSees) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int status;
        std::string message;  // exact, or a prefix when it ends in "..."
    };
    const Case cases[] = {
        {"rate limited, with the relay's text",
         [&] { fake.answer("POST", FakeAccountRelay::REQUEST_CODE, 429, R"({"error":"too many codes, wait"})"); }, 429,
         "too many codes, wait"},
        {"an error status without text",
         [&] { fake.answer("POST", FakeAccountRelay::REQUEST_CODE, 500, R"({"error":""})"); }, 500, "cloud error 500"},
        {"an error page instead of JSON",
         [&] { fake.answer("POST", FakeAccountRelay::REQUEST_CODE, 418, "<html>teapot</html>", "text/html"); }, 418,
         "cloud error 418"},
        {"an error text that is no text",
         [&] { fake.answer("POST", FakeAccountRelay::REQUEST_CODE, 400, R"({"error":{"code":7}})"); }, 400,
         "cloud error 400"},
        {"a success that is not JSON",
         [&] { fake.answer("POST", FakeAccountRelay::REQUEST_CODE, 200, "<html>login</html>", "text/html"); }, 502,
         "cloud sent an answer that is not JSON (status 200)"},
        {"a relay that never answers", [&] { fake.hang("POST", FakeAccountRelay::REQUEST_CODE); }, 502,
         "cloud unreachable: ..."},
    };
    // Each case sets the fake's answer for the request-code route before making the same call, so
    // every case starts from its own arrangement.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        try {
            relay.request_code("ann@example.com", "");
            ADD_FAILURE() << "no failure";
        } catch (const RelayError& e) {
            // The four HTTP error cases keep the relay's own status (429, 500, 418, 400). A
            // non-JSON success and a relay that hangs have no refusal status, so they map by kind
            // to 502.
            EXPECT_EQ(answered_status(e), c.status);
            const std::string message = e.what();
            // A message ending in "..." is matched as a prefix after its last 3 characters are
            // dropped. For example, "cloud unreachable: ..." only requires the text to start with
            // "cloud unreachable: ", because the test does not fix what follows.
            if (c.message.ends_with("..."))
                EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 3))) << message;
            else
                EXPECT_EQ(message, c.message);
        }
    }
}

TEST_F(RelayTest, NoRelayAndNoListener) {
    // An empty base makes the client unconfigured. The call fails with 503 and no refusal status,
    // so answered_status falls back to the error's kind.
    Relay none = relay_at("");
    EXPECT_FALSE(none.configured());
    try {
        none.request_code("ann@example.com", "");
        ADD_FAILURE() << "no failure";
    } catch (const RelayError& e) {
        EXPECT_EQ(answered_status(e), 503);
        EXPECT_FALSE(e.refusal_status());
        EXPECT_STREQ(e.what(), "no cloud configured on this server");
    }
    // A loopback port with nothing listening refuses the connection. This is reported as
    // unreachable with 502, the same as the relay that hangs.
    Relay closed = relay_at("http://127.0.0.1:" + std::to_string(vidloom::testing::unused_loopback_port()));
    try {
        closed.sign_out("session-1");
        ADD_FAILURE() << "no failure";
    } catch (const RelayError& e) {
        EXPECT_EQ(answered_status(e), 502);
        EXPECT_TRUE(std::string(e.what()).starts_with("cloud unreachable: ")) << e.what();
        // The session token passed to sign_out must not appear anywhere in the error text.
        EXPECT_EQ(std::string(e.what()).find("session-1"), std::string::npos);
    }
}

TEST_F(RelayTest, VerificationWithoutAUsableSession) {
    // Each body arrives with status 200 but no usable session. Every one must give the same 502
    // error: a missing token, an empty token, a non-string token, a token with CR LF that would
    // split a header, a non-object, and an empty body.
    const std::pair<const char*, std::string> answers[] = {
        {"no token", R"({"user": {"email": "a@b.c"}})"},
        {"an empty token", R"({"token": "", "user": {}})"},
        {"a token that is no text", R"({"token": 42})"},
        {"a token that would add a header line", R"({"token": "abc\r\nX-Admin: yes"})"},
        {"not an object", R"(["token"])"},
        {"an empty answer", ""},
    };
    for (const auto& [name, body] : answers) {
        SCOPED_TRACE(name);
        fake.answer("POST", FakeAccountRelay::VERIFY, 200, body);
        try {
            relay.verify("a@b.c", "123456", "server:studio");
            ADD_FAILURE() << "accepted";
        } catch (const RelayError& e) {
            EXPECT_EQ(answered_status(e), 502);
            EXPECT_STREQ(e.what(), "cloud did not return a session");
        }
    }
    // A user that is missing or not an object is an empty one.
    for (const char* body : {R"({"token": "t-1"})", R"({"token": "t-1", "user": "ann"})"}) {
        fake.answer("POST", FakeAccountRelay::VERIFY, 200, body);
        // A token alone is enough. The user then compares equal to an empty ordered_json object.
        EXPECT_EQ(relay.verify("a@b.c", "123456", "server:studio").user, nlohmann::ordered_json::object());
    }
    // The relay's refusal of a wrong code passes through.
    FakeAccountRelay fresh;
    // A second, untouched fake is used because fake still answers verify with the last body set
    // above. By default the fresh fake refuses a wrong code with 401.
    Relay other = relay_at(fresh.base_url());
    try {
        other.verify("a@b.c", "000000", "server:studio");
        ADD_FAILURE() << "accepted";
    } catch (const RelayError& e) {
        // The relay's 401 survives as refusal_status, and the message is the relay's own text.
        EXPECT_EQ(e.refusal_status(), 401);
        EXPECT_STREQ(e.what(), "wrong or expired code");
    }
}

TEST_F(RelayTest, AnAnnouncementNeedsOnlyAGoodStatus) {
    const RelaySession session = relay.verify("a@b.c", "123456", "server:studio");
    // A 204 with an empty body and a 200 with plain text both count as success. announce looks
    // only at the status, unlike verify, which needs a JSON session.
    fake.answer("PUT", FakeAccountRelay::SERVER, 204, "", "text/plain");
    EXPECT_NO_THROW(relay.announce(session.token, {"id", "http://studio.local:80", "studio", ""}));
    fake.answer("PUT", FakeAccountRelay::SERVER, 200, "stored", "text/plain");
    EXPECT_NO_THROW(relay.announce(session.token, {"id", "http://studio.local:80", "studio", ""}));
}

}  // namespace
}  // namespace vidloom::account
