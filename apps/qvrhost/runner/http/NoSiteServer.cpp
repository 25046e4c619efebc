// A build without the HTTP library: [http] is refused at start, with the reason.
#include "http/SiteServer.h"

namespace qvr::runner::http {

struct SiteServer::Impl {};

bool SiteServerBuilt() {
    return false;
}

SiteServer::SiteServer(EventBus&, SiteServerOptions) {}
SiteServer::~SiteServer() = default;

bool SiteServer::Start(std::string& error) {
    error = "this build of qvrhost has no HTTP endpoint";
    return false;
}

void SiteServer::Stop() {}

void SiteServer::Publish(SiteSnapshot) {}

}  // namespace qvr::runner::http
