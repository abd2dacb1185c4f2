#include "plugin/EntryPoints.h"

// Out of line so that the constructors, the destructor and the vtable are emitted and exported.
RQSession::RQSession() = default;
RQSession::RQSession(const RQSession&) = default;
RQSession::~RQSession() = default;
RQSession& RQSession::operator=(const RQSession&) { return *this; }
