#include "relay/KLUMOXPCServiceConnector.h"

#include "xpc/KRAXPCExportedObject.h"
#include "xpc/XPCProtocol.h"

KLUMOXPCServiceConnector::KLUMOXPCServiceConnector(korv::Clock* clock)
    : client_(KRXPCClient::initWithService(kServiceName, XPCProtocol::protocol(),
                                           KRAXPCProtocol::protocol(), nullptr)) {
  // The service is updated on its own schedule; its version need not be ours.
  client_->setShouldMatchProcessVersion(false);
  if (clock) client_->setClock(*clock);
}

void KLUMOXPCServiceConnector::exportHost(std::shared_ptr<KRAXPCProtocol> host) {
  client_->setExportedObject(KRAXPCExportedObject::make(std::move(host)));
}

void KLUMOXPCServiceConnector::connect(ProxyCompletion completion) {
  client_->connectAndGetProxyObjectWithCompletion(std::move(completion));
}

void KLUMOXPCServiceConnector::disconnect() {
  // A connection keeps itself open until it is ended.
  client_->reset();
}
