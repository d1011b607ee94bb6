#include "kestrel/channels/channel.h"

#include <pugixml.hpp>

#include "kestrel/project/xml_text.h"

namespace kestrel {

IChannel::~IChannel() { ClearWriteResponses(); }

void IChannel::PostWriteResponse(std::unique_ptr<IoWriteRequest> request) {
    if (!request) return;
    std::lock_guard<std::mutex> lock(responses_mu_);
    responses_.push_back(std::move(request));
    responses_pending_.store(true, std::memory_order_release);
}

void IChannel::TakeWriteResponses(std::vector<std::unique_ptr<IoWriteRequest>>& out) {
    std::lock_guard<std::mutex> lock(responses_mu_);
    for (auto& r : responses_) out.push_back(std::move(r));
    responses_.clear();
    responses_pending_.store(false, std::memory_order_release);
}

void IChannel::ClearWriteResponses() {
    std::vector<std::unique_ptr<IoWriteRequest>> doomed;
    {
        std::lock_guard<std::mutex> lock(responses_mu_);
        doomed.swap(responses_);
        responses_pending_.store(false, std::memory_order_release);
    }
    // Freed outside the lock.
}

void IChannel::SaveCommonXml(pugi::xml_node& element) const {
    SetXmlText(element, "name", name);
    SetXmlText(element, "desc", description);
    SetXmlInt(element, "cflg", cflg);
    SetXmlInt(element, "pflg", pflg);
}

void IChannel::LoadCommonXml(const pugi::xml_node& element) {
    name = XmlText(element, "name");
    description = XmlText(element, "desc");
    cflg = XmlInt(element, "cflg");
    pflg = XmlInt(element, "pflg");
}

}  // namespace kestrel
