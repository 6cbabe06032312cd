#pragma once
// The household's sign-in, held by the server: signing in at the relay with an e-mailed code, the stored
// session (the single ServerAuth row, present exactly while signed in), signing out, and the announcement of
// the server's LAN address, which follows the address whenever it changes. One per server, shared by the
// request threads.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "account/lan.h"
#include "account/relay.h"
#include "catalogue/db.h"
#include "catalogue/time.h"
#include "core/config.h"

namespace vidloom::account {

// What the server reports about its sign-in.
struct Identity {
    bool signed_in = false;
    bool cloud = false;  // a relay is configured
    nlohmann::ordered_json user;
    std::string token;
    std::optional<catalogue::DateTime> updated_at;
};

class ServerAccount {
public:
    // Uses the relay named by the settings' cloud base with the given time-out.
    ServerAccount(const config::Settings& settings, std::chrono::milliseconds relay_timeout);
    explicit ServerAccount(const config::Settings& settings) : ServerAccount(settings, RelayOptions().timeout) {}

    // Replaces how local addresses are found (tests, which must not depend on the machine's interfaces).
    void set_address_lister(AddressLister lister);

    bool cloud_configured() const { return relay()->configured(); }
    // Talks to the relay at this base from now on (empty: none); calls under way finish with the one before. The
    // server is announced again at the next identity request.
    void set_relay_base(const std::string& base);

    // Asks the relay to e-mail a sign-in code; the relay's answer. Throws RelayError.
    nlohmann::ordered_json start(const std::string& email);
    // Trades the code for a session, stores it (replacing any earlier one) and announces the server. Throws
    // RelayError; nothing is stored then.
    RelaySession verify(catalogue::Catalogue& catalogue, const std::string& email, const std::string& code,
                        const RequestOrigin& origin);
    // The stored sign-in. While signed in, announces the server again when the LAN address of this request
    // differs from the last one the relay accepted (an address change, a restart, an earlier failure).
    Identity identity(catalogue::Catalogue& catalogue, const RequestOrigin& origin);
    // Tells the relay (ignoring any failure) and forgets the session. Without one, nothing is sent.
    void sign_out(catalogue::Catalogue& catalogue);

    // Announces the server at the LAN address of the request with the session token; never fails. True when
    // the relay accepted it.
    bool announce(const std::string& token, const RequestOrigin& origin);
    // The LAN URL of the last announcement the relay accepted; empty before the first.
    std::string announced_url() const;
    // This installation's id (read or made once, then kept).
    std::string server_id();

private:
    std::string best_ip() const;
    std::shared_ptr<Relay> relay() const;
    bool announce_at(const std::string& token, const std::string& lan);

    const std::string invite_;
    const std::string access_token_;
    const std::filesystem::path data_dir_;
    const std::chrono::milliseconds relay_timeout_;
    mutable std::mutex mutex_;  // guards relay_ and everything below
    std::shared_ptr<Relay> relay_;
    AddressLister lister_;
    std::string announced_url_;
    std::optional<std::string> server_id_;
};

}  // namespace vidloom::account
