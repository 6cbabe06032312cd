/*
 * Keeps the server's single sign-in and its relay announcement consistent across request threads.
 * One mutex guards the relay, the address lister, the last announced URL and the lazily made
 * server id. Callers copy the relay or lister under the lock and use the copy outside it, so
 * network calls never hold the lock. verify stores the session and announces, and identity
 * announces again when the LAN URL changes. announce_at records a URL only while the relay that
 * accepted it is still current.
 */
#include "account/sign_in.h"

#include "account/server_id.h"
#include "core/log.h"

namespace vidloom::account {

namespace {

using nlohmann::ordered_json;

std::string user_text(const ordered_json& user) {
    return user.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// The stored user object; an unreadable one stands for the stored address only.
ordered_json stored_user(const catalogue::ServerAuth& row) {
    // Parsed without exceptions; anything that is not an object is replaced by {"email": ...}.
    ordered_json user = ordered_json::parse(row.user_json, nullptr, false);
    if (user.is_object()) return user;
    return ordered_json{{"email", row.email}};
}

}  // namespace

ServerAccount::ServerAccount(const config::Settings& settings, std::chrono::milliseconds relay_timeout)
    : invite_(settings.cloud_invite),
      access_token_(settings.access_token),
      data_dir_(settings.data_dir),
      relay_timeout_(relay_timeout),
      relay_(std::make_shared<Relay>(RelayOptions{.base = settings.cloud_base, .timeout = relay_timeout})),
      lister_(system_addresses(settings.lan_probe_addr)) {}

std::shared_ptr<Relay> ServerAccount::relay() const {
    // Returns a shared copy, so a call under way keeps its relay alive after set_relay_base swaps
    // it out.
    std::lock_guard lock(mutex_);
    return relay_;
}

void ServerAccount::set_relay_base(const std::string& base) {
    // Built before the lock is taken. Clearing announced_url_ makes the next identity request
    // announce to the new relay.
    auto relay = std::make_shared<Relay>(RelayOptions{.base = base, .timeout = relay_timeout_});
    std::lock_guard lock(mutex_);
    relay_ = std::move(relay);
    announced_url_.clear();
}

void ServerAccount::set_address_lister(AddressLister lister) {
    std::lock_guard lock(mutex_);
    lister_ = std::move(lister);
}

std::string ServerAccount::best_ip() const {
    AddressLister lister;
    {
        std::lock_guard lock(mutex_);
        lister = lister_;
    }
    // The lister runs outside the lock because it may do network and name lookups.
    return lister ? best_local_ip(lister()) : std::string();
}

ordered_json ServerAccount::start(const std::string& email) { return relay()->request_code(email, invite_); }

RelaySession ServerAccount::verify(catalogue::Catalogue& catalogue, const std::string& email, const std::string& code,
                                   const RequestOrigin& origin) {
    RelaySession session = relay()->verify(email, code, "server:" + short_host_name());
    catalogue::ServerAuth row;
    // Row id 1 is the single sign-in row, so saving it replaces any earlier session.
    row.id = 1;
    row.email = email;
    row.token = session.token;
    row.user_json = user_text(session.user);
    row.updated_at = catalogue::now_utc();
    {
        catalogue::Session db = catalogue.session();
        db.save(row);
        db.commit();
    }
    announce(session.token, origin);
    return session;
}

Identity ServerAccount::identity(catalogue::Catalogue& catalogue, const RequestOrigin& origin) {
    Identity out;
    out.cloud = relay()->configured();
    std::optional<catalogue::ServerAuth> row;
    {
        catalogue::Session db = catalogue.session();
        row = db.server_auth();
    }
    if (!row) return out;
    out.signed_in = true;
    // A stored session reports cloud as true even when no relay is configured now.
    out.cloud = true;
    out.user = stored_user(*row);
    out.token = row->token;
    out.updated_at = row->updated_at;
    const std::optional<std::string> lan = lan_base(origin, [this] { return best_ip(); });
    // Announces only when the URL differs from the last accepted one, so repeated identity
    // requests from an unchanged address send nothing.
    if (lan && *lan != announced_url()) announce_at(row->token, *lan);
    return out;
}

void ServerAccount::sign_out(catalogue::Catalogue& catalogue) {
    std::optional<catalogue::ServerAuth> row;
    {
        catalogue::Session db = catalogue.session();
        row = db.server_auth();
    }
    if (!row) return;
    // A relay failure is only logged, and the stored row is deleted either way, so the server
    // always ends signed out locally.
    try {
        relay()->sign_out(row->token);
    } catch (const RelayError& e) {
        log::get("account")->info("the relay did not take the sign-out: {}", e.what());
    }
    catalogue::Session db = catalogue.session();
    db.delete_server_auth();
    db.commit();
}

bool ServerAccount::announce(const std::string& token, const RequestOrigin& origin) {
    const std::optional<std::string> lan = lan_base(origin, [this] { return best_ip(); });
    return lan && announce_at(token, *lan);
}

bool ServerAccount::announce_at(const std::string& token, const std::string& lan) {
    const auto relay = this->relay();
    if (!relay->configured()) return false;
    try {
        // server_id() takes the mutex itself, so it is called here while the mutex is not held;
        // the relay call also runs unlocked.
        relay->announce(
            token,
            Announcement{.server_id = server_id(), .lan_url = lan, .name = short_host_name(), .token = access_token_});
    } catch (const RelayError& e) {
        // Left as it was: the next identity request tries again.
        log::get("account")->warn("server announcement failed: {}", e.what());
        return false;
    }
    std::lock_guard lock(mutex_);
    // Told to a relay that has since been replaced: the new one still has to hear it.
    if (relay_ != relay) return false;
    announced_url_ = lan;
    log::get("account")->info("server announced at {}", lan);
    return true;
}

std::string ServerAccount::announced_url() const {
    std::lock_guard lock(mutex_);
    return announced_url_;
}

std::string ServerAccount::server_id() {
    std::lock_guard lock(mutex_);
    // Made once, under the lock, so that two first announcements cannot write two different ids.
    if (!server_id_) server_id_ = account::server_id(data_dir_, host_name());
    return *server_id_;
}

}  // namespace vidloom::account
