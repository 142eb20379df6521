// veltrane-origin: the reference origin. Serves room signalling, ICE servers, relay
// credentials, downloads and error reports until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/http/server.h"
#include "base/log.h"
#include "cmd/veltrane-origin/options.h"
#include "cmd/veltrane-origin/origin.h"

int main(int argc, char** argv) {
  using namespace veltrane;
  std::string program = argc > 0 ? argv[0] : "veltrane-origin";
  auto parsed = origin::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    std::fprintf(stderr, "%s\n%s", parsed.error().text().c_str(), origin::Usage(program).c_str());
    return 2;
  }
  if (parsed->help) {
    std::fputs(origin::Usage(program).c_str(), stdout);
    return 0;
  }
  const origin::Options& opt = *parsed;
  base::Logger log(std::make_shared<base::TextHandler>(2, base::Level::kInfo));

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto made = origin::Origin::Make(opt, log);
  if (!made) {
    log.Error("the origin cannot start", {{"err", made.error()}});
    return 1;
  }
  std::unique_ptr<origin::Origin> app = std::move(*made);

  base::http::ServerOptions so;
  so.handle = [&app](const base::http::Request& r) { return app->Handle(r); };
  so.upgrade = [&app](const base::http::Request& r) { return app->Upgrade(r); };
  so.tls_cert = opt.tls_cert;
  so.tls_key = opt.tls_key;
  so.max_connections = static_cast<size_t>(opt.max_connections);
  so.max_connections_per_network = static_cast<size_t>(opt.max_connections_per_network);
  so.reserved_for_new_networks = so.max_connections / 8;
  so.max_ws_queued = origin::kMaxQueuedPerSocket;
  so.max_ws_queued_total = static_cast<size_t>(opt.max_queued_bytes);
  so.max_body = 1 << 20;
  so.request_timeout = std::chrono::seconds(opt.request_timeout);
  so.max_ws_message = origin::kMaxMessage;
  so.logger = log;
  base::http::Server server(std::move(so));
  if (auto s = server.Start(opt.listen_host, opt.listen_port); !s) {
    log.Error("the origin cannot start", {{"err", s.error()}});
    return 1;
  }
  std::string host = opt.listen_host.find(':') != std::string::npos ? "[" + opt.listen_host + "]"
                                                                    : opt.listen_host;
  std::string url = std::string(server.tls() ? "https://" : "http://") + host + ":" +
                    std::to_string(server.port());
  app->SetOwnUrl(url);
  log.Info("origin started", {{"url", url},
                              {"ice", opt.ice.size()},
                              {"relay", opt.relay.size()},
                              {"downloads", !opt.downloads.empty()},
                              {"reports", !opt.reports.empty()}});
  if (opt.ice.empty()) {
    // The programs fetch their ICE servers here and do not join a room without any.
    log.Warn("no ICE servers are given (--ice): the programs in its rooms will not connect");
  }
  std::printf("listening on %s\n", url.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  log.Info("origin stops", {{"signal", sig}});
  server.Stop();
  return 0;
}
