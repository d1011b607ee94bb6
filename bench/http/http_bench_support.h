#pragma once
// What the HTTP benchmarks compare against and drive with: a minimal libmicrohttpd server that
// answers every request with one static body, and wrk.
#include <microhttpd.h>

#include <cstdio>
#include <memory>
#include <string>

namespace kestrel {

// The reference: a static body with the same headers.
class StaticServer {
  public:
    StaticServer(std::string body, std::string content_type)
        : body_(std::move(body)), type_(std::move(content_type)) {
        daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr,
                                   nullptr, &StaticServer::OnAccess, this,
                                   MHD_OPTION_CONNECTION_LIMIT, 256u, MHD_OPTION_END);
        port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
    }
    ~StaticServer() { MHD_stop_daemon(daemon_); }
    int port() const { return port_; }

  private:
    static MHD_Result OnAccess(void* cls, MHD_Connection* c, const char*, const char*, const char*,
                               const char*, size_t*, void**) {
        auto* self = static_cast<StaticServer*>(cls);
        MHD_Response* r = MHD_create_response_from_buffer(
            self->body_.size(), const_cast<char*>(self->body_.data()), MHD_RESPMEM_MUST_COPY);
        MHD_add_response_header(r, "Content-Type", self->type_.c_str());
        MHD_add_response_header(r, "Cache-Control", "no-cache");
        const MHD_Result q = MHD_queue_response(c, 200, r);
        MHD_destroy_response(r);
        return q;
    }
    std::string body_;
    std::string type_;
    MHD_Daemon* daemon_ = nullptr;
    int port_ = 0;
};

// Runs wrk and returns its "Requests/sec" (0 when wrk is missing or failed).
inline double RunWrk(const std::string& url, int seconds, int connections) {
    const std::string cmd = "wrk -t1 -c" + std::to_string(connections) + " -d" +
                            std::to_string(seconds) + "s '" + url + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    if (!pipe) return 0;
    char line[512];
    double rps = 0;
    while (fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::fputs(line, stdout);
        std::sscanf(line, " Requests/sec: %lf", &rps);
    }
    return rps;
}

}  // namespace kestrel
