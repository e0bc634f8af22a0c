#include "platform/SecretServiceKeychainStore.h"

#include <errno.h>
#include <libsecret/secret.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

#include "platform/FileLock.h"
#include "platform/Files.h"
#include "quarra/Dispatch.h"

namespace quarra {
namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";

// The attributes of every item; "keychain" scopes a host's items, "sequence" keeps the order in
// which items were added (the service answers searches in no particular order).
const SecretSchema kSchema = {
    "net.skelwyn.Keychain",
    SECRET_SCHEMA_NONE,
    {
        {"keychain", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"accessGroup", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"generic", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"label", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"description", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"sequence", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object)
            g_object_unref(object);
    }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct TableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Table = std::unique_ptr<GHashTable, TableUnref>;

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueUnref>;

ErrorPtr keyringFailure(KeychainErrorCode code, std::string description, GError* gerror = nullptr) {
    GErrorPtr owned(gerror);
    ErrorPtr underlying =
        gerror ? Error::make("quarra.secret-service", gerror->code, std::string(gerror->message))
               : nullptr;
    return Error::make(KeychainErrorDomain, code, description, std::move(underlying));
}

Table newTable() {
    return Table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

void put(GHashTable* table, const char* key, const std::string& value) {
    g_hash_table_insert(table, g_strdup(key), g_strdup(value.c_str()));
}

std::string get(GHashTable* table, const char* key) {
    auto value = static_cast<const char*>(g_hash_table_lookup(table, key));
    return value ? value : "";
}

// Without an address GLib would try to launch a bus of its own.
bool sessionBusNamed() {
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return (address && *address) ||
           (runtime && *runtime &&
            std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec));
}

ErrorPtr unavailable(const char* why, GError* gerror = nullptr) {
    return keyringFailure(KeychainReadFailedError,
                          std::string("The keyring is unavailable: ") + why, gerror);
}

GDBusConnection* sessionBus(GError** error);

ErrorPtr doesNotAnswer(GError* gerror = nullptr) {
    return unavailable("the keyring does not answer.", gerror);
}

// Whether a call failed for want of an answer within its time-out.
bool noAnswer(const GError* error) {
    return error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                     g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                     g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT));
}

// Every later call to `proxy` is bounded by the bus's own time-out of the call. D-Bus's default is
// 25 seconds; a service that has stopped (it keeps its name on the bus and never answers) would
// hold each keychain call, and a launch makes many, that long.
template <class T>
T* bounded(T* proxy, std::chrono::milliseconds limit) {
    if (proxy)
        g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy), static_cast<gint>(limit.count()));
    return proxy;
}

// The cheapest call the service answers, within `limit`: null when it answered, else why not.
GError* ping(GDBusConnection* bus, std::chrono::milliseconds limit, GCancellable* cancellable) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kSecretsBusName, "/org/freedesktop/secrets", "org.freedesktop.DBus.Peer", "Ping",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), cancellable,
        &error);
    if (reply)
        g_variant_unref(reply);
    return error;
}

// A thread of the keyring's own for a wait that outlives the call that began it (a check that the
// keyring answers again, an unlock prompt). It runs one job at a time; at exit the job's wait is
// cancelled and the thread joined, so nothing of it runs past the process's clean-up.
class KeyringWorker {
  public:
    KeyringWorker() : cancellable_(g_cancellable_new()) {}
    ~KeyringWorker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        g_cancellable_cancel(cancellable_.get());
        if (thread_.joinable())
            thread_.join();
    }
    KeyringWorker(const KeyringWorker&) = delete;
    KeyringWorker& operator=(const KeyringWorker&) = delete;

    // False while another job runs (or at exit): `job` is not started.
    bool start(std::function<void(GCancellable*)> job) {
        std::lock_guard lock(mutex_);
        if (busy_ || stopping_)
            return false;
        busy_ = true;
        // The one before has ended its work, and only has its return left.
        if (thread_.joinable())
            thread_.join();
        thread_ = std::thread([this, job = std::move(job)] {
            job(cancellable_.get());
            std::lock_guard lock(mutex_);
            busy_ = false;
        });
        return true;
    }

  private:
    GRef<GCancellable> cancellable_;
    std::mutex mutex_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// Whether the service has failed to answer in this process. The service is one for the process,
// whatever store asks it.
std::atomic<bool>& silent() {
    static std::atomic<bool> state{false};
    return state;
}

// A service that did not answer is asked, off the caller's thread, whether it answers again until
// it does: then keychain calls go to it again, and whoever waits for the keychain hears so. Until
// then every keychain call fails at once.
void watchUntilServiceAnswers(std::chrono::milliseconds limit) {
    static KeyringWorker worker;
    silent() = true;
    worker.start([limit](GCancellable* exiting) {
        for (;;) {
            GError* error = nullptr;
            GRef<GDBusConnection> bus(sessionBus(&error));
            if (bus) {
                g_clear_error(&error);
                error = ping(bus.get(), limit, exiting);
            }
            // An answer, even an error from the bus (a service gone altogether), is no silence.
            const bool stillSilent = bus && noAnswer(error);
            const bool cancelled = g_cancellable_is_cancelled(exiting);
            g_clear_error(&error);
            if (cancelled || !bus)
                return;  // at exit, or with no bus to ask: the next keychain call finds out
            if (!stillSilent)
                break;
        }
        silent() = false;
        keychainAnswersAgain();
    });
}

// The session bus singleton that libsecret shares. GLib would end the whole process when the bus
// goes away; a host must outlive its desktop session's keyring, so that is turned off.
GDBusConnection* sessionBus(GError** error) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
    if (bus)
        g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

// The one unlock prompt of the process. A prompt can stay open as long as its user likes, and
// cancelling one is not dependable, so callers wait for it up to their time-out and then give up
// on it: it goes on in the background, and later callers wait on the same prompt instead of
// opening another.
class UnlockPrompt {
  public:
    // True once the collection is unlocked; false when the prompt was refused or is still open
    // after `timeout`.
    static bool unlock(SecretService* service, SecretCollection* collection,
                       std::chrono::milliseconds timeout) {
        static KeyringWorker worker;
        // Never destroyed: a keychain read on another thread may still wait on it at exit.
        static std::mutex mutex;
        static std::shared_ptr<UnlockPrompt>& open = *new std::shared_ptr<UnlockPrompt>();
        std::shared_ptr<UnlockPrompt> prompt;
        {
            std::lock_guard lock(mutex);
            if (!open) {
                open = std::make_shared<UnlockPrompt>();
                auto objects =
                    std::make_shared<std::pair<GRef<SecretService>, GRef<SecretCollection>>>(
                        GRef<SecretService>(SECRET_SERVICE(g_object_ref(service))),
                        GRef<SecretCollection>(SECRET_COLLECTION(g_object_ref(collection))));
                const bool started = worker.start([prompt = open, objects](GCancellable* exiting) {
                    GList* unlocking = g_list_append(nullptr, objects->second.get());
                    GError* error = nullptr;
                    gint count = secret_service_unlock_sync(objects->first.get(), unlocking,
                                                            exiting, nullptr, &error);
                    g_list_free(unlocking);
                    g_clear_error(&error);
                    {
                        std::lock_guard lock(mutex);
                        open.reset();
                    }
                    {
                        std::lock_guard lock(prompt->mutex_);
                        prompt->done_ = true;
                        prompt->unlocked_ = count > 0;
                        prompt->cv_.notify_all();
                    }
                    // Callers that gave up on it meanwhile hear that the keychain answers now.
                    if (count > 0)
                        keychainAnswersAgain();
                });
                // The last prompt's job still ending, or the process exiting: none now.
                if (!started) {
                    open.reset();
                    return false;
                }
            }
            prompt = open;
        }
        std::unique_lock lock(prompt->mutex_);
        return prompt->cv_.wait_for(lock, timeout, [&] { return prompt->done_; }) &&
               prompt->unlocked_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool unlocked_ = false;
};

struct Stored {
    KeychainItem item;
    GRef<SecretItem> secretItem;
    std::uint64_t sequence = 0;
};

using Identity = std::tuple<std::string, std::string, std::string>;
Identity identityOf(const KeychainItem& item) {
    return {item.service, item.account, item.accessGroup};
}

std::uint64_t parseSequence(const std::string& text) {
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// What the service holds of one keychain, with the objects to change it through.
struct Snapshot {
    GRef<SecretCollection> collection;
    std::map<Identity, Stored> stored;
    std::vector<Stored> stale;  // older copies of an item, deleted at the next write
};

struct ReadFailure {
    ErrorPtr error;
    // Worth one more try over a fresh connection: not an answer of the person's.
    bool retry = true;
    // The service did not answer in time.
    bool silent = false;
};

ReadFailure readKeyring(const std::string& keychainName, std::chrono::milliseconds unlockTimeout,
                        std::chrono::milliseconds callTimeout, Snapshot& snapshot) {
    GError* error = nullptr;
    GRef<GDBusConnection> bus(sessionBus(&error));
    if (!bus)
        return {unavailable("the session bus cannot be reached.", error)};
    // A service that does not answer is not tried again over a fresh connection: it would not
    // answer there either. It is asked first with a limit of the call's own, as making the
    // service's object asks it without one.
    if ((error = ping(bus.get(), callTimeout, nullptr)) && noAnswer(error))
        return {doesNotAnswer(error), false, true};
    g_clear_error(&error);
    GRef<SecretService> service(
        bounded(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error), callTimeout));
    if (service && !secret_service_ensure_session_sync(service.get(), nullptr, &error))
        service.reset();
    if (!service && noAnswer(error))
        return {doesNotAnswer(error), false, true};
    if (!service)
        return {unavailable("the Secret Service does not answer.", error)};
    snapshot.collection.reset(
        bounded(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                 SECRET_COLLECTION_NONE, nullptr, &error),
                callTimeout));
    if (!snapshot.collection && noAnswer(error))
        return {doesNotAnswer(error), false, true};
    if (!snapshot.collection) {
        return {keyringFailure(KeychainReadFailedError, "The keyring has no default collection.",
                               error)};
    }
    // Refused, dismissed, failed or unanswered: the collection stays locked and nothing in it can
    // be read, which is no answer to whether an item exists.
    // The main thread waits no longer than for a call: the prompt stays open, and its answer is
    // told to whoever waits for the keychain.
    const auto promptWait = isMainThread() ? std::min(unlockTimeout, callTimeout) : unlockTimeout;
    if (secret_collection_get_locked(snapshot.collection.get()) &&
        !UnlockPrompt::unlock(service.get(), snapshot.collection.get(), promptWait)) {
        return {keyringFailure(KeychainReadFailedError, "The keyring is locked."), false};
    }

    Table attributes = newTable();
    put(attributes.get(), "keychain", keychainName);
    GList* found = secret_service_search_sync(
        service.get(), &kSchema, attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    if (noAnswer(error))
        return {doesNotAnswer(error), false, true};
    if (error)
        return {keyringFailure(KeychainReadFailedError, "The keyring cannot be searched.", error)};
    std::vector<GRef<SecretItem>> items;
    for (GList* node = found; node; node = node->next)
        // Takes the list's reference.
        items.emplace_back(bounded(static_cast<SecretItem*>(node->data), callTimeout));
    g_list_free(found);
    for (auto& secretItem : items) {
        if (secret_item_get_locked(secretItem.get()))
            return {keyringFailure(KeychainReadFailedError, "The keyring is locked.")};
        Value value(secret_item_get_secret(secretItem.get()));
        if (!value)
            return {keyringFailure(KeychainReadFailedError, "A keyring secret cannot be loaded.")};
        Table itemAttributes(secret_item_get_attributes(secretItem.get()));
        Stored entry;
        entry.item.service = get(itemAttributes.get(), "service");
        entry.item.account = get(itemAttributes.get(), "account");
        entry.item.accessGroup = get(itemAttributes.get(), "accessGroup");
        entry.item.generic = get(itemAttributes.get(), "generic");
        entry.item.label = get(itemAttributes.get(), "label");
        entry.item.description = get(itemAttributes.get(), "description");
        entry.sequence = parseSequence(get(itemAttributes.get(), "sequence"));
        gsize length = 0;
        auto bytes = reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
        entry.item.data.assign(bytes, bytes + length);
        entry.secretItem = std::move(secretItem);
        // Two items with one identity (left by a crash between writing and deleting): the later
        // one is the newer write.
        Identity identity = identityOf(entry.item);
        auto it = snapshot.stored.find(identity);
        if (it == snapshot.stored.end()) {
            snapshot.stored.emplace(identity, std::move(entry));
        } else if (it->second.sequence < entry.sequence) {
            snapshot.stale.push_back(std::exchange(it->second, std::move(entry)));
        } else {
            snapshot.stale.push_back(std::move(entry));
        }
    }
    return {};
}

// The items as they were added, and the sequence number the next new one takes.
std::vector<KeychainItem> itemsInOrder(const Snapshot& snapshot, std::uint64_t& nextSequence) {
    std::vector<const Stored*> ordered;
    for (const auto& [identity, entry] : snapshot.stored)
        ordered.push_back(&entry);
    std::sort(ordered.begin(), ordered.end(),
              [](const Stored* a, const Stored* b) { return a->sequence < b->sequence; });
    std::vector<KeychainItem> items;
    nextSequence = 1;
    for (const Stored* entry : ordered) {
        items.push_back(entry->item);
        nextSequence = std::max(nextSequence, entry->sequence + 1);
    }
    return items;
}

// Records, once the service has answered and before anything it holds is used or anything is
// written to it, that the installation keeps its secrets there.
ErrorPtr recordPlace(const std::filesystem::path& marker, bool& marked) {
    if (marker.empty() || marked)
        return nullptr;
    std::error_code ec;
    if (!std::filesystem::exists(marker, ec)) {
        if (ErrorPtr failure = files::writeAtomically(marker, "secret-service\n", 0600)) {
            return Error::make(KeychainErrorDomain, KeychainReadFailedError,
                               "The keychain's place cannot be recorded.", failure);
        }
    }
    marked = true;
    return nullptr;
}

Table attributesOf(const KeychainItem& item, const std::string& keychainName,
                   std::uint64_t sequence) {
    Table attributes = newTable();
    put(attributes.get(), "keychain", keychainName);
    put(attributes.get(), "service", item.service);
    put(attributes.get(), "account", item.account);
    put(attributes.get(), "accessGroup", item.accessGroup);
    put(attributes.get(), "generic", item.generic);
    put(attributes.get(), "label", item.label);
    put(attributes.get(), "description", item.description);
    put(attributes.get(), "sequence", std::to_string(sequence));
    return attributes;
}

// Writes `item` over the stored one of its identity, keeping its place, or as a new item.
bool writeItem(SecretCollection* collection, const KeychainItem& item, const Stored* existing,
               const std::string& keychainName, std::uint64_t& nextSequence, GError** error) {
    const std::string& shown = item.label.empty() ? item.service : item.label;
    Value value(secret_value_new(reinterpret_cast<const gchar*>(item.data.data()),
                                 static_cast<gssize>(item.data.size()),
                                 "application/octet-stream"));
    if (existing) {
        SecretItem* secretItem = existing->secretItem.get();
        Table attributes = attributesOf(item, keychainName, existing->sequence);
        return secret_item_set_secret_sync(secretItem, value.get(), nullptr, error) &&
               secret_item_set_attributes_sync(secretItem, &kSchema, attributes.get(), nullptr,
                                               error) &&
               secret_item_set_label_sync(secretItem, shown.c_str(), nullptr, error);
    }
    Table attributes = attributesOf(item, keychainName, nextSequence++);
    GRef<SecretItem> created(secret_item_create_sync(collection, &kSchema, attributes.get(),
                                                     shown.c_str(), value.get(),
                                                     SECRET_ITEM_CREATE_NONE, nullptr, error));
    return created != nullptr;
}

// Writes the new and changed items among `items`; their identities go to `kept`.
bool writeChanged(Snapshot& snapshot, const std::vector<KeychainItem>& items,
                  const std::string& keychainName, std::uint64_t nextSequence,
                  std::set<Identity>& kept, GError** error) {
    for (const KeychainItem& item : items) {
        Identity identity = identityOf(item);
        kept.insert(identity);
        auto it = snapshot.stored.find(identity);
        const Stored* existing = it != snapshot.stored.end() ? &it->second : nullptr;
        if (existing && existing->item == item)
            continue;
        if (!writeItem(snapshot.collection.get(), item, existing, keychainName, nextSequence,
                       error))
            return false;
    }
    return true;
}

// Deletes what is not `kept`, and the older copies of what is.
bool deleteRemoved(Snapshot& snapshot, const std::set<Identity>& kept, GError** error) {
    for (auto& [identity, entry] : snapshot.stored) {
        if (!kept.count(identity))
            snapshot.stale.push_back(std::move(entry));
    }
    for (const Stored& entry : snapshot.stale) {
        if (!secret_item_delete_sync(entry.secretItem.get(), nullptr, error))
            return false;
    }
    return true;
}

// Hands the items to `change` and writes back what it changed: new and changed items before removed
// ones are deleted, so a failure half-way never loses an item that was meant to stay. `marker` is
// recorded (once, `marked`) before anything the service holds is used. `silent` tells a failure
// for want of an answer.
ErrorPtr writeBack(Snapshot& snapshot, const std::string& keychainName,
                   const std::filesystem::path& marker, bool& marked, bool& silent,
                   const std::function<bool(std::vector<KeychainItem>&)>& change) {
    std::uint64_t nextSequence = 1;
    std::vector<KeychainItem> items = itemsInOrder(snapshot, nextSequence);
    if (ErrorPtr unrecorded = recordPlace(marker, marked))
        return unrecorded;
    if (!change(items))
        return nullptr;
    GError* error = nullptr;
    std::set<Identity> kept;
    if (writeChanged(snapshot, items, keychainName, nextSequence, kept, &error) &&
        deleteRemoved(snapshot, kept, &error))
        return nullptr;
    silent = noAnswer(error);
    return silent
               ? doesNotAnswer(error)
               : keyringFailure(KeychainWriteFailedError, "The keyring cannot be written.", error);
}

}  // namespace

SecretServiceKeychainStore::SecretServiceKeychainStore(std::string keychainName,
                                                       std::filesystem::path lockFile,
                                                       std::chrono::milliseconds lockTimeout,
                                                       std::chrono::milliseconds unlockTimeout,
                                                       std::filesystem::path marker,
                                                       std::chrono::milliseconds callTimeout)
    : keychainName_(std::move(keychainName)),
      lockFile_(std::move(lockFile)),
      lockTimeout_(lockTimeout),
      unlockTimeout_(unlockTimeout),
      marker_(std::move(marker)),
      callTimeout_(callTimeout) {}

bool SecretServiceKeychainStore::available() {
    if (!sessionBusNamed())
        return false;
    GError* error = nullptr;
    GRef<GDBusConnection> bus(sessionBus(&error));
    if (!bus) {
        g_error_free(error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", kSecretsBusName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        g_error_free(error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

ErrorPtr SecretServiceKeychainStore::transact(
    const std::function<bool(std::vector<KeychainItem>&)>& change) {
    // A service that did not answer fails every call at once until a check finds it answering.
    if (silent()) {
        watchUntilServiceAnswers(callTimeout_);  // unless a check is on its way already
        return doesNotAnswer();
    }
    // Another thread's call may wait on an unlock prompt: this one waits as long as for the lock
    // file that serialises processes.
    std::unique_lock guard(mutex_, std::defer_lock);
    if (!guard.try_lock_for(lockTimeout_))
        return keychainLockFailure(
            posixError(EWOULDBLOCK, "the keychain is in use in this process"));
    if (ErrorPtr error = files::createDirectories(lockFile_.parent_path(), 0700)) {
        return Error::make(KeychainErrorDomain, KeychainReadFailedError,
                           "The keychain folder cannot be created.", error);
    }
    FileLock lock;
    if (ErrorPtr error = lock.acquire(lockFile_, lockTimeout_))
        return keychainLockFailure(error);

    if (!sessionBusNamed())
        return unavailable("there is no session bus.");
    // The service's connection is cached process-wide and outlives a keyring daemon that was
    // restarted: a call that fails drops it, and a read is tried once more over a fresh one. A
    // prompt the person refused or left open is not asked again.
    Snapshot snapshot;
    ReadFailure failure = readKeyring(keychainName_, unlockTimeout_, callTimeout_, snapshot);
    if (failure.error && failure.retry) {
        secret_service_disconnect();
        snapshot = Snapshot();
        failure = readKeyring(keychainName_, unlockTimeout_, callTimeout_, snapshot);
    }
    if (failure.error) {
        secret_service_disconnect();
        if (failure.silent)
            watchUntilServiceAnswers(callTimeout_);
        return failure.error;
    }
    bool unanswered = false;
    ErrorPtr written = writeBack(snapshot, keychainName_, marker_, marked_, unanswered, change);
    if (written)
        secret_service_disconnect();
    if (unanswered)
        watchUntilServiceAnswers(callTimeout_);
    return written;
}

}  // namespace quarra
