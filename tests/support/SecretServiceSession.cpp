/*
 * Runs a private Secret Service for tests. spawn starts dbus-daemon with the config below, start
 * waits for the address it prints and exports it, and startKeyring launches gnome-keyring-daemon
 * on that bus and waits until it owns org.freedesktop.secrets. Each D-Bus operation opens its own
 * short-lived Connection to the stored address_, so only a SilentPrompter keeps a connection
 * between calls. lock, unlock and restartKeyring act on the collection that the "default" alias
 * names, while Pause and SilentPrompter change how the keyring answers for as long as they live.
 */
#include "support/SecretServiceSession.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/SecretServiceKeychainStore.h"
#include "support/TestSupport.h"

namespace quarra::test {
namespace {

namespace fs = std::filesystem;

// The keyring reads this on its stdin at start, and unlock sends it again, so both use this one
// password.
constexpr const char* kPassword = "test-login-password";
constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";

// A session bus that owns names freely and knows no service files.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Starts `argv` with `environment` added, stdin from `input` (or /dev/null), stdout and stderr to
// `log`, and `keep` left open. The child ends with this process.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            int input, const fs::path& log, int keep = -1) {
    // Everything that allocates happens before the fork: other threads may hold the heap's lock.
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // getenv takes the first match, so the additions go before the inherited entries.
    std::vector<char*> env;
    for (const auto& entry : environment)
        env.push_back(const_cast<char*>(entry.c_str()));
    for (char** entry = environ; *entry; ++entry)
        env.push_back(*entry);
    env.push_back(nullptr);
    // Both descriptors are O_CLOEXEC, but dup2 onto 0, 1 and 2 clears that flag on the copies, so
    // only the standard streams survive exec.
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // A failed fork returns -1 through the parent branch, and the callers' pid > 0 checks treat
    // that as no child.
    pid_t pid = ::fork();
    if (pid != 0) {
        ::close(devnull);
        ::close(out);
        return pid;
    }
    if (pid != 0)
        return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(input >= 0 ? input : devnull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Closes every other inherited descriptor below 1024, such as the parent's pipe ends, so the
    // keyring's stdin reaches end-of-file once the parent closes its write end; `keep` is spared
    // so dbus-daemon can write its address.
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != keep)
            ::close(fd);
    }
    ::execvpe(args[0], args.data(), env.data());
    // Reached only when exec failed: _exit skips the parent's atexit handlers and stdio buffers,
    // and 127 is the shell's status for a command that could not run.
    _exit(127);
}

// Holds one reference to a bus connection and drops it on scope exit; SilentPrompter takes the
// pointer out with std::exchange to keep the connection alive.
struct Connection {
    GDBusConnection* bus = nullptr;
    ~Connection() {
        if (bus)
            g_object_unref(bus);
    }
};

std::string takeError(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

// Calls a method of the keyring's service object; the reply, or nothing and `*failure`.
GVariant* call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
               GVariant* arguments, std::string* failure) {
    // A null reply means failure; the call consumes the floating `arguments`, and the 30-second
    // timeout bounds a keyring that does not answer, as under Pause.
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kSecrets, path, interface, method, arguments, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (!reply)
        *failure = std::string(method) + ": " + takeError(error);
    return reply;
}

// Resolves the "default" alias to a collection path, or returns empty when the call failed; a
// service without that alias answers "/", which callers check separately.
std::string defaultCollection(GDBusConnection* bus, std::string* failure) {
    GVariant* reply = call(bus, kServicePath, "org.freedesktop.Secret.Service", "ReadAlias",
                           g_variant_new("(s)", "default"), failure);
    if (!reply)
        return "";
    const char* path = nullptr;
    // &o borrows the string from the reply, so it is copied before the reply is released.
    g_variant_get(reply, "(&o)", &path);
    std::string result = path;
    g_variant_unref(reply);
    return result;
}

// These flags make the connection authenticate and say Hello, so it gets a unique name and can
// call the bus itself, as RequestName and GetNameOwner need; on failure bus stays null and
// `*failure` explains why.
Connection connect(const std::string& address, std::string* failure) {
    GError* error = nullptr;
    Connection connection;
    connection.bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection.bus)
        *failure = "cannot connect to the test bus: " + takeError(error);
    return connection;
}

}  // namespace

SecretServiceSession& SecretServiceSession::shared() {
    // The object is never deleted, so no destructor runs at exit and the daemons end through
    // PR_SET_PDEATHSIG instead; every call after the first gets the same object with the same
    // failure_.
    static SecretServiceSession* session = new SecretServiceSession();
    return *session;
}

SecretServiceSession::SecretServiceSession() {
    failure_ = start();
}

SecretServiceSession::~SecretServiceSession() {
    for (pid_t pid : {keyring_, bus_}) {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
}

std::string SecretServiceSession::start() {
    const fs::path dir = sandbox() / "secret-service";
    const fs::path home = dir / "home";
    const fs::path runtime = dir / "run";
    fs::create_directories(home);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    writeFile(dir / "bus.conf", kBusConfig);

    // The bus is ready when it prints its address.
    int address[2];
    if (::pipe(address) != 0)
        return "pipe: " + std::string(strerror(errno));
    // --print-address takes a descriptor number, so address[1] is the one descriptor spawn leaves
    // open in the child.
    bus_ = spawn({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork",
                  "--nopidfile", "--print-address=" + std::to_string(address[1])},
                 {}, -1, dir / "bus.log", address[1]);
    ::close(address[1]);
    char c;
    // With the parent's write end closed, the daemon holds the only writer: if it exits before
    // printing, read returns 0 and address_ stays empty.
    while (::read(address[0], &c, 1) == 1 && c != '\n')
        address_ += c;
    ::close(address[0]);
    if (address_.empty())
        return "dbus-daemon did not start (is it installed? see " + (dir / "bus.log").string() +
               ")";
    // The SDK under test finds this bus through the variable; the last argument replaces any value
    // already set.
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

    std::string failure;
    Connection connection = connect(address_, &failure);
    if (!connection.bus)
        return failure;

    if (std::string failed = startKeyring(""); !failed.empty())
        return failed;
    std::string collection = defaultCollection(connection.bus, &failure);
    // ReadAlias answers "/" for a missing alias; `failure` is set only when the call itself
    // failed.
    if (collection.empty() || collection == "/")
        return "the test keyring has no default collection " + failure;
    return "";
}

// Starts the keyring and waits until it owns the service's name under another owner than
// `previousOwner` (the unique name of a keyring that was just ended, whose name may not yet be
// released). Empty on success, else why not.
std::string SecretServiceSession::startKeyring(const std::string& previousOwner) {
    std::string failure;
    Connection connection = connect(address_, &failure);
    if (!connection.bus)
        return failure;
    int password[2];
    if (::pipe(password) != 0)
        return "pipe: " + std::string(strerror(errno));
    // The keyring is ready when it owns the service's name on the bus; watched before it starts.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    struct Wait {
        std::string previousOwner;
        bool appeared = false;
        bool exited = false;
    } wait{previousOwner};
    guint watch = g_bus_watch_name_on_connection(
        connection.bus, kSecrets, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
            auto* wait = static_cast<Wait*>(data);
            // The first report may still name the ended keyring. With previousOwner ":1.5", a
            // report of ":1.5" leaves appeared false and a later ":1.7" sets it; once true it
            // stays true, and an empty previousOwner accepts any owner.
            wait->appeared = wait->appeared || wait->previousOwner != owner;
        },
        nullptr, &wait, nullptr);

    const fs::path dir = sandbox() / "secret-service";
    const fs::path home = dir / "home";
    const fs::path runtime = dir / "run";
    // The same home and XDG folders on every start let a restarted keyring open its predecessor's
    // files. The pipe's read end becomes its stdin, and the parent then writes the password and
    // closes the write end, so --unlock gets the password followed by end-of-file.
    keyring_ = spawn(
        {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string(),
         "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
         "XDG_CONFIG_HOME=" + (home / ".config").string(), "DBUS_SESSION_BUS_ADDRESS=" + address_},
        password[0], dir / "keyring.log");
    ::close(password[0]);
    (void)!::write(password[1], kPassword, strlen(kPassword));
    ::close(password[1]);

    // Watching the child lets a daemon that exits end the wait below instead of blocking it
    // forever; GLib reaps the child when it reports the exit.
    GSource* child = g_child_watch_source_new(keyring_);
    GChildWatchFunc exited = [](GPid, gint, gpointer data) {
        static_cast<Wait*>(data)->exited = true;
    };
    g_source_set_callback(child, G_SOURCE_FUNC(exited), &wait, nullptr);
    g_source_attach(child, context);
    while (!wait.appeared && !wait.exited)
        g_main_context_iteration(context, TRUE);
    g_bus_unwatch_name(watch);
    g_source_destroy(child);
    g_source_unref(child);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!wait.appeared) {
        // The child watch already reaped this pid, so -1 keeps later code from signalling or
        // waiting on it.
        keyring_ = -1;
        return "gnome-keyring-daemon ended at start (is it installed? see " +
               (dir / "keyring.log").string() + ")";
    }
    return "";
}

std::string SecretServiceSession::restartKeyring() {
    std::string failure;
    Connection connection = connect(address_, &failure);
    if (!connection.bus)
        return failure;
    GError* error = nullptr;
    // The owner's unique name is read before the keyring ends, so startKeyring can tell the new
    // keyring from a name the bus has not yet released.
    GVariant* reply = g_dbus_connection_call_sync(
        connection.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", kSecrets), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (!reply)
        return "GetNameOwner: " + takeError(error);
    const char* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    const std::string previousOwner = owner;
    g_variant_unref(reply);
    // waitpid ensures the old process is gone before a new one opens the same keyring files.
    if (keyring_ > 0) {
        ::kill(keyring_, SIGTERM);
        ::waitpid(keyring_, nullptr, 0);
        keyring_ = -1;
    }
    if (std::string failed = startKeyring(previousOwner); !failed.empty())
        return failed;
    std::string collection = defaultCollection(connection.bus, &failure);
    if (collection.empty() || collection == "/")
        return "the restarted keyring has no default collection " + failure;
    return "";
}

std::string SecretServiceSession::lock() {
    std::string failure;
    Connection connection = connect(address_, &failure);
    std::string collection = connection.bus ? defaultCollection(connection.bus, &failure) : "";
    if (collection.empty())
        return failure;
    const char* paths[] = {collection.c_str()};
    // The reply also names a prompt path, which is ignored; failure stays empty unless the call
    // failed.
    GVariant* reply = call(connection.bus, kServicePath, "org.freedesktop.Secret.Service", "Lock",
                           g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), &failure);
    if (reply)
        g_variant_unref(reply);
    return failure;
}

std::string SecretServiceSession::unlock() {
    std::string failure;
    Connection connection = connect(address_, &failure);
    std::string collection = connection.bus ? defaultCollection(connection.bus, &failure) : "";
    if (collection.empty())
        return failure;
    // The password travels in a plain session, which lives as long as this connection.
    GVariant* opened =
        call(connection.bus, kServicePath, "org.freedesktop.Secret.Service", "OpenSession",
             g_variant_new("(sv)", "plain", g_variant_new_string("")), &failure);
    if (!opened)
        return failure;
    GVariant* output = nullptr;
    const char* session = nullptr;
    // The session path is borrowed from `opened`, so `opened` is released only after `secret` has
    // used it, while `output` is a new reference released at the end.
    g_variant_get(opened, "(v&o)", &output, &session);
    // Builds the Secret Service secret struct (session, parameters, value, content type): a plain
    // session takes empty parameters and the raw password bytes.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, strlen(kPassword), 1),
        "text/plain");
    // gnome-keyring's own interface unlocks the collection with the given password and shows no
    // prompt, unlike the standard Unlock.
    GVariant* reply = call(connection.bus, kServicePath,
                           "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                           "UnlockWithMasterPassword",
                           g_variant_new("(o@(oayays))", collection.c_str(), secret), &failure);
    if (reply)
        g_variant_unref(reply);
    g_variant_unref(output);
    g_variant_unref(opened);
    return failure;
}

// The pid is captured once, so the destructor resumes this same process; SIGSTOP cannot be caught,
// so the daemon halts without noticing.
SecretServiceSession::Pause::Pause(SecretServiceSession& session) : keyring_(session.keyring_) {
    if (keyring_ > 0)
        ::kill(keyring_, SIGSTOP);
}

SecretServiceSession::Pause::~Pause() {
    if (keyring_ > 0)
        ::kill(keyring_, SIGCONT);
}

SecretServiceSession::SilentPrompter::SilentPrompter() {
    Connection connection = connect(SecretServiceSession::shared().address_, &failure_);
    if (!connection.bus)
        return;
    // Method calls to this connection are dropped before anything could answer them.
    g_dbus_connection_add_filter(
        connection.bus,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
            // A filter that returns null drops the message and must release the reference it was
            // given; replies and signals pass through.
            if (incoming &&
                g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                g_object_unref(message);
                return nullptr;
            }
            return message;
        },
        nullptr, nullptr);
    GError* error = nullptr;
    // Flag 0 neither replaces an existing owner nor refuses queueing, so a taken name yields a
    // queued reply rather than an error.
    GVariant* reply = g_dbus_connection_call_sync(
        connection.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 0u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (!reply) {
        failure_ = "RequestName: " + takeError(error);
        return;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != 1)  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        failure_ = "the prompter's name is taken";
    // The connection is kept even when the name was not obtained, so the destructor closes
    // whatever was connected.
    bus_ = std::exchange(connection.bus, nullptr);
}

SecretServiceSession::SilentPrompter::~SilentPrompter() {
    if (bus_) {
        // Closing drops the name; the keyring's calls then fail instead of waiting on.
        g_dbus_connection_close_sync(static_cast<GDBusConnection*>(bus_), nullptr, nullptr);
        g_object_unref(bus_);
    }
}

std::shared_ptr<KeychainStore> keychainStoreOfThisTest(const std::string& host) {
    // Named host, test, pid: host "example" in test Saves of process 4242 gives
    // "example.Saves.4242". current_test_info() is null outside a running test, so this is called
    // from inside one.
    return std::make_shared<SecretServiceKeychainStore>(
        host + "." + testing::UnitTest::GetInstance()->current_test_info()->name() + "." +
            std::to_string(::getpid()),
        sandbox() / "keychain.lock");
}

}  // namespace quarra::test
