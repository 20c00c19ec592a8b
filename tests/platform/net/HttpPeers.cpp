/*
 * Starts local HTTP servers for the network tests: a Python server whose script prints its port,
 * and an nginx serving plain HTTP and TLS on two loopback ports with certificates from a throwaway
 * CA. Each server is started at most once per process, inside a function-local static, and lives
 * until exit. A failed start returns null, and every later call gets that same null. On the TLS
 * port, nginx rate-limits /limited/, serves /noetag/ without ETags and redirects /to-http/ to the
 * plain port.
 */
#include "HttpPeers.h"

#include "PlatTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

namespace httppeers {

namespace {

bool accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// Pairs the running process with the details handed to tests. The process lives as long as the
// static that holds it.
struct PythonPeer {
    plattest::Peer process;
    Python info;
};

struct NginxPeer {
    plattest::Peer process;
    Nginx info;
};

// The pid in the name keeps concurrent test processes apart. Anything already at that path is
// removed, so an earlier run's files cannot leak in.
std::filesystem::path peerDir(const char* name) {
    auto dir = std::filesystem::path(ORBELINE_PLAT_WORK_DIR) / "peers" / (std::string(name) + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// Makes a self-signed CA and a server certificate for localhost signed by it, with P-256 keys, no
// passphrase and two days' validity. It succeeds only if every command in the && chain exits with
// 0.
bool makeCertificates(const std::filesystem::path& dir) {
    const std::string d = dir.string();
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost\n";
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    return plattest::run("cd " + testsupport::shell_quote(d) + " && openssl req -x509 " + key + " -keyout ca.key -out ca.pem -days 2 "
                         "-subj '/CN=Orbeline Test CA' -addext basicConstraints=critical,CA:TRUE "
                         "-addext keyUsage=critical,keyCertSign >/dev/null 2>&1 && "
                         "openssl req " + key + " -keyout server.key -out server.csr -subj /CN=localhost >/dev/null 2>&1 && "
                         "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
                         "-days 2 -extfile ext.cnf >/dev/null 2>&1") == 0;
}

std::unique_ptr<NginxPeer> startNginx() {
    auto peer = std::make_unique<NginxPeer>();
    const auto dir = peerDir("nginx");
    const std::string d = dir.string();
    peer->info.www = dir / "www";
    peer->info.caPem = dir / "ca.pem";
    std::filesystem::create_directories(peer->info.www);
    std::filesystem::create_directories(dir / "tmp");
    if (!makeCertificates(dir)) {
        std::fprintf(stderr, "openssl could not make the test certificates\n");
        return nullptr;
    }
    // nginx cannot be told to pick a port, so a free one is taken and the start retried if lost.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // These ports are closed again before nginx binds them, so another process may take one
        // first. Then the start or the wait fails and the next attempt picks new ports, up to five
        // attempts.
        peer->info.port = bindLoopbackPort();
        peer->info.tlsPort = bindLoopbackPort();
        // The config is rewritten on every attempt so that it carries the new ports.
        std::ofstream conf(dir / "nginx.conf");
        // Paths go in quoted: the build tree may lie in a folder whose name has a space.
        const auto in = [&](const char* name) { return testsupport::nginx_quote(dir / name); };
        conf << "daemon off; master_process off; worker_processes 1;\n"
             << "error_log " << in("error.log") << "; pid " << in("nginx.pid") << ";\n"
             << "events { worker_connections 256; }\n"
             << "http {\n access_log off; default_type application/octet-stream;\n"
             << " types { text/plain txt; }\n"
             << " client_body_temp_path " << in("tmp") << "; proxy_temp_path " << in("tmp") << ";\n"
             << " fastcgi_temp_path " << in("tmp") << "; uwsgi_temp_path " << in("tmp") << "; scgi_temp_path " << in("tmp") << ";\n"
             << " gzip on; gzip_types text/plain; gzip_min_length 1;\n"
             << " server { listen 127.0.0.1:" << peer->info.port << "; root " << in("www") << ";\n"
             << "   location /limited/ { limit_rate 100k; } }\n"
             << " server { listen 127.0.0.1:" << peer->info.tlsPort << " ssl; root " << in("www") << ";\n"
             << "   ssl_certificate " << in("server.pem") << "; ssl_certificate_key " << in("server.key") << ";\n"
             << "   location /limited/ { limit_rate 100k; }\n"
             << "   location /noetag/ { etag off; }\n"
             << "   location /to-http/ { return 302 http://127.0.0.1:" << peer->info.port << "/; } }\n"
             << "}\n";
        conf.close();
        // Stops the process from an earlier attempt before starting another.
        peer->process.stop();
        // exec replaces the shell with nginx itself, and its stderr is appended to stderr.log.
        if (!peer->process.start("exec nginx -p " + testsupport::shell_quote(dir) + " -c " + testsupport::shell_quote(dir / "nginx.conf") +
                                 " 2>>" + testsupport::shell_quote(dir / "stderr.log")))
            continue;
        // Only when both the plain and the TLS port accept within five seconds is the server
        // handed out.
        if (plattest::waitFor([&] { return accepts(peer->info.port) && accepts(peer->info.tlsPort); },
                              std::chrono::seconds(5))) {
            return peer;
        }
    }
    std::fprintf(stderr, "nginx did not start; see %s/error.log\n", d.c_str());
    return nullptr;
}

}  // namespace

// Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads which one.
// With fdOut, the bound socket stays open and is handed to the caller. Without it, the socket is
// closed, so the port is only likely to be free.
int bindLoopbackPort(int* fdOut) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (fdOut) {
        *fdOut = fd;
    } else {
        close(fd);
    }
    return ntohs(address.sin_port);
}

const Python* python() {
    // The script's first output line must be its port. A line atoi reads as zero or less makes the
    // peer null.
    static std::unique_ptr<PythonPeer> peer = [] {
        auto made = std::make_unique<PythonPeer>();
        const std::string script = std::string(ORBELINE_PLAT_TEST_DIR) + "/net/http_peer.py";
        if (!made->process.start("exec /usr/bin/python3 " + testsupport::shell_quote(script))) return std::unique_ptr<PythonPeer>();
        made->info.port = std::atoi(made->process.readLine().c_str());
        if (made->info.port <= 0) return std::unique_ptr<PythonPeer>();
        return made;
    }();
    return peer ? &peer->info : nullptr;
}

const Nginx* nginx() {
    // Started on the first call. A null from startNginx stays null for every later call.
    static std::unique_ptr<NginxPeer> peer = startNginx();
    return peer ? &peer->info : nullptr;
}

}  // namespace httppeers
