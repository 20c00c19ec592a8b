/*
 * Keeps secrets in one JSON file for when no keyring answers. Each public call takes the mutex,
 * reads and parses the whole file into Entry records, works on that list, and for store and remove
 * writes the whole list back with writeFileAtomically. Nothing is cached between calls, so the
 * file is the only shared state, and the mutex serialises calls on one instance. On disk the file
 * holds a "format" number and an "items" array of objects with service, account, label and a
 * base64 "secret".
 */
#include "platform/crypto/Base64.h"
#include "platform/store/AtomicFile.h"
#include "platform/store/PrivateDir.h"
#include "platform/store/SecretStore.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace ob::plat {

namespace {

using json = nlohmann::json;

// One stored secret; the pair of service and account identifies it.
struct Entry {
    std::string service, account, label;
    SecretBytes secret;
};

// The file's bytes and the decoded secrets are wiped after use; the JSON parser's own short-lived
// copies are not, which is the price of a fallback that only exists where no keyring runs.
class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(std::filesystem::path file) : file_(std::move(file)) {}

    Result<std::vector<SecretItem>> findAll(std::string_view service) override {
        std::lock_guard lock(mutex_);
        auto entries = load();
        if (!entries) return entries.error();
        std::vector<SecretItem> out;
        for (Entry& e : *entries) {
            // Moving the secret out is fine because the loaded list is discarded when the call
            // returns.
            if (e.service == service) out.push_back({e.account, e.label, std::move(e.secret)});
        }
        return out;
    }

    Result<std::optional<SecretBytes>> lookup(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        auto entries = load();
        if (!entries) return entries.error();
        for (Entry& e : *entries) {
            // The first match wins; store keeps each pair unique, but a file edited by hand could
            // still hold more than one.
            if (e.service == service && e.account == account) return std::optional<SecretBytes>(std::move(e.secret));
        }
        return std::optional<SecretBytes>();
    }

    Status store(std::string_view service, std::string_view account, std::string_view label,
                 const SecretBytes& secret) override {
        std::lock_guard lock(mutex_);
        auto entries = load();
        if (!entries) return entries.error();
        // The old entry for the pair is erased before the new one is appended at the end, so the
        // pair stays unique.
        std::erase_if(*entries, [&](const Entry& e) { return e.service == service && e.account == account; });
        entries->push_back({std::string(service), std::string(account), std::string(label), secret});
        return save(*entries);
    }

    Status remove(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        auto entries = load();
        if (!entries) return entries.error();
        const size_t before = entries->size();
        std::erase_if(*entries, [&](const Entry& e) { return e.service == service && e.account == account; });
        // Nothing matched, so the file is left untouched rather than rewritten unchanged.
        if (entries->size() == before) return Status::success();
        return save(*entries);
    }

private:
    Result<std::vector<Entry>> load() {
        // O_NOFOLLOW makes a symlink at the path fail to open instead of being read; ENOENT below
        // is a first use and gives an empty list.
        UniqueFd fd(::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) {
            if (errno == ENOENT) return std::vector<Entry>();
            return SysError{errno};
        }
        Bytes raw;
        uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            // A read interrupted by a signal is retried; any other error aborts the load.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return SysError{errno};
            if (n == 0) break;
            raw.insert(raw.end(), buffer, buffer + n);
        }
        // The view handed to parse points into text, so it is valid only within this call.
        const SecretBytes text(std::move(raw));
        return parse(text.view());
    }

    static Result<std::vector<Entry>> parse(std::string_view text) {
        std::vector<Entry> out;
        // An empty file counts as a store with no entries, not as a malformed one.
        if (text.empty()) return out;
        // With exceptions disabled, text that is not JSON yields a discarded value, which fails
        // is_object below and is reported as EBADMSG.
        json root = json::parse(text, nullptr, false);
        if (!root.is_object() || !root.contains("items") || !root["items"].is_array()) return SysError{EBADMSG};
        for (const json& item : root["items"]) {
            // Malformed items are skipped rather than failing the load; since save writes only
            // parsed entries, the next store or remove drops them from the file.
            if (!item.is_object()) continue;
            auto text = [&](const char* key) -> const std::string* {
                auto found = item.find(key);
                return found != item.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
            };
            const std::string *service = text("service"), *account = text("account"), *label = text("label"),
                              *secret = text("secret");
            if (!service || !account || !label || !secret) continue;
            auto bytes = base64DecodeStrict(*secret);
            if (!bytes) continue;
            out.push_back({*service, *account, *label, SecretBytes(std::span<const uint8_t>(*bytes))});
            // The decoded copy is zeroed once its bytes are in SecretBytes.
            std::fill(bytes->begin(), bytes->end(), 0);
        }
        return out;
    }

    Status save(const std::vector<Entry>& entries) {
        json items = json::array();
        for (const Entry& e : entries) {
            items.push_back({{"service", e.service}, {"account", e.account}, {"label", e.label},
                             {"secret", base64Encode(e.secret.bytes())}});
        }
        // Indented by one space, non-ASCII kept as UTF-8, and invalid UTF-8 in a field replaced
        // with U+FFFD instead of throwing.
        SecretBytes text(json({{"format", 1}, {"items", items}}).dump(1, ' ', false, json::error_handler_t::replace));
        (void)makePrivateDirs(file_.parent_path());
        return writeFileAtomically(file_, text.bytes());
    }

    const std::filesystem::path file_;
    std::mutex mutex_;
};

}  // namespace

std::unique_ptr<SecretStore> makeFileSecretStore(const std::filesystem::path& file) {
    return std::make_unique<FileSecretStore>(file);
}

}  // namespace ob::plat
