// veltrane-origin: the reference origin. Serves room signalling, ICE servers, relay
// credentials, downloads and error reports until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/http/forwarded.h"
#include "base/http/server.h"
#include "base/log.h"
#include "cmd/veltrane-origin/options.h"
#include "cmd/veltrane-origin/origin.h"

int main(int argc, char** argv) {
  using namespace veltrane;
  std::string program = argc > 0 ? argv[0] : "veltrane-origin";
  auto parsed = origin::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    std::fprintf(stderr, "%s\n%s", parsed.error().Text().c_str(), origin::Usage(program).c_str());
    return 2;
  }
  if (parsed->Help) {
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
  so.Handle = [&app](const base::http::Request& r) { return app->Handle(r); };
  so.Upgrade = [&app](const base::http::Request& r) { return app->Upgrade(r); };
  so.TlsCert = opt.TlsCert;
  so.TlsKey = opt.TlsKey;
  so.MaxConnections = static_cast<size_t>(opt.MaxConnections);
  so.MaxConnectionsPerNetwork = static_cast<size_t>(opt.MaxConnectionsPerNetwork);
  so.ReservedForNewNetworks = so.MaxConnections / 8;
  so.MaxWsQueued = origin::kMaxQueuedPerSocket;
  so.MaxWsQueuedTotal = static_cast<size_t>(opt.MaxQueuedBytes);
  so.MaxBody = 1 << 20;
  so.RequestTimeout = std::chrono::seconds(opt.RequestTimeout);
  so.MaxWsMessage = origin::kMaxMessage;
  for (const auto& p : opt.TrustedProxies) so.TrustedProxies.push_back(*base::http::ParsePrefix(p));
  so.Logger = log;
  base::http::Server server(std::move(so));
  if (auto s = server.Start(opt.ListenHost, opt.ListenPort); !s) {
    log.Error("the origin cannot start", {{"err", s.error()}});
    return 1;
  }
  std::string host =
      opt.ListenHost.find(':') != std::string::npos ? "[" + opt.ListenHost + "]" : opt.ListenHost;
  std::string url = std::string(server.Tls() ? "https://" : "http://") + host + ":" +
                    std::to_string(server.Port());
  app->SetOwnUrl(opt.PublicUrl.empty() ? url : opt.PublicUrl);

  // Metrics on a listener of their own, which the admin keeps private.
  std::unique_ptr<base::http::Server> metrics;
  if (!opt.MetricsListen.empty()) {
    base::http::ServerOptions mo;
    mo.Handle = [&app, &server](const base::http::Request& r) {
      return app->HandleMetrics(r, server.Stats());
    };
    mo.MaxConnections = 16;
    mo.MaxBody = 0;
    mo.RequestTimeout = std::chrono::seconds(10);
    mo.HeadTimeout = std::chrono::seconds(10);
    mo.Threads = 1;
    mo.Logger = log;
    metrics = std::make_unique<base::http::Server>(std::move(mo));
    if (auto s = metrics->Start(opt.MetricsHost, opt.MetricsPort); !s) {
      log.Error("the origin cannot start", {{"err", s.error().Wrap("--metrics-listen")}});
      return 1;
    }
    std::string mhost = opt.MetricsHost.find(':') != std::string::npos ? "[" + opt.MetricsHost + "]"
                                                                       : opt.MetricsHost;
    std::printf("metrics on http://%s:%u\n", mhost.c_str(), metrics->Port());
  }
  log.Info("origin started", {{"url", url},
                              {"public_url", opt.PublicUrl},
                              {"trusted_proxies", opt.TrustedProxies.size()},
                              {"metrics", !opt.MetricsListen.empty()},
                              {"ice", opt.Ice.size()},
                              {"relay", opt.Relay.size()},
                              {"downloads", !opt.Downloads.empty()},
                              {"reports", !opt.Reports.empty()}});
  if (opt.Ice.empty()) {
    // The programs fetch their ICE servers here and do not join a room without any.
    log.Warn("no ICE servers are given (--ice): the programs in its rooms will not connect");
  }
  std::printf("listening on %s\n", url.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  log.Info("origin stops", {{"signal", sig}});
  if (metrics) metrics->Stop();
  server.Stop();
  return 0;
}
