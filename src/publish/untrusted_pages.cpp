#include "publish/untrusted_pages.h"

#include <string>

#include "publish/site_guard.h"

namespace publish {
namespace {

// The same target on the content host, at the port the client used.
Response to_content_host(const Request& request) {
  auto host = parse_host(request.header("Host").value_or(""));
  std::string port = host && host->port ? ":" + std::to_string(*host->port) : "";
  std::string location = "http://" + std::string(CONTENT_HOST) + port + request.target;
  return Response{307, {{"Location", std::move(location)}}, std::string()};
}

}  // namespace

PageHandler untrusted(PageHandler serve) {
  return [serve = std::move(serve)](const Request& request) {
    if (!loopback_peer(request.peer) || !on_api_host(request)) return serve(request);
    if (request.header("Host") && request.header("Sec-Fetch-Dest") == "document") return to_content_host(request);
    Response response = serve(request);
    response.headers.push_back({"Content-Security-Policy", std::string(UNTRUSTED_SANDBOX)});
    return response;
  };
}

}  // namespace publish
