// The handlers behind /api/<key>/<endpoint>: one function per route, all of
// the same shape so the route table can be plain data.
#pragma once

#include <string_view>

#include "server/server.h"

namespace orvane::server::api {

using Fn = void (*)(Server&, ResponseWriter&, Request&, ProjectState&);

// The handler for "<METHOD> <endpoint>", or null.
Fn lookup(std::string_view method, std::string_view endpoint);

void tasks(Server& s, ResponseWriter& w, Request& r, ProjectState& p);
void events(Server& s, ResponseWriter& w, Request& r, ProjectState& p);
void dispatch(Server& s, ResponseWriter& w, Request& r, ProjectState& p);
void approve(Server& s, ResponseWriter& w, Request& r, ProjectState& p);
void discard(Server& s, ResponseWriter& w, Request& r, ProjectState& p);
void clean(Server& s, ResponseWriter& w, Request& r, ProjectState& p);
void actions(Server& s, ResponseWriter& w, Request& r, ProjectState& p);
void ack(Server& s, ResponseWriter& w, Request& r, ProjectState& p);
void reviewAck(Server& s, ResponseWriter& w, Request& r, ProjectState& p);
void actionResult(Server& s, ResponseWriter& w, Request& r, ProjectState& p);
void orchestrator(Server& s, ResponseWriter& w, Request& r, ProjectState& p);
void claimList(Server& s, ResponseWriter& w, Request& r, ProjectState& p);

}  // namespace orvane::server::api
