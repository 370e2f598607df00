// The device facts' paths of `serve` (device_facts.h says what they hold), all below
// /webapi/facts/ and checked like the API calls (cross-site use, token):
//   GET  devices                       {"devices":[lease + facts...], "history", "last_event"}
//   GET  device?identifier=ID          {"identifier","first_seen","last_seen","vendor",
//                                       "private_address","holdings":[...]}; 404 when unknown
//   GET  pool?ifname=IF&family=4|6&since=UNIX&step=SECONDS
//                                      {"ifname","family","samples":[[at,used,size],...],
//                                       "used","size","leased","reserved"}: one sample a
//                                      minute, or the busiest of each step, and the figures
//                                      now (null without such a range)
//   POST forget {"identifier":ID}      drops what the history knows of ID; 507 with the
//                                      reason when the store's disk is full, 500 otherwise
//   GET  events                        Server-Sent Events (lease_events.h), resumed with
//                                      Last-Event-ID or ?last=ID
// Answers have the API's shape: {"success":true,"data":...} or a JSON refusal.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "device_facts.h"
#include "http_engine.h"

namespace varo::host {

inline constexpr char kFactsPrefix[] = "/webapi/facts/";

// The answer for `path` below kFactsPrefix (`facts` null: this server keeps none); nullopt
// for any other path.
[[nodiscard]] std::optional<HttpAnswer> FactsAnswer(DeviceFacts* facts, const HttpRequest& request,
                                                    const std::string& path,
                                                    std::string_view query);

}  // namespace varo::host
