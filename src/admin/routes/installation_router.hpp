#pragma once
// The installer's API under "/api/installation" (public for the request
// authentication): a company made in one step, whether an e-mail is free, a
// company's own object-storage credentials, and the recovery of a company's
// id, token and credentials with its e-mail and master password.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "server/web/app.hpp"

namespace admin::routes::installation_router {

void register_routes(server::App& app);

// The token of the request ("X-API-Token", else the query's "token") must be
// the company's; else ApiError 403 "Token de API inválido para esta empresa".
void _check_company_token(const std::string& company_id, const server::Request& request);

// The machine part of generated ids: the first 8 hexadecimal digits (upper
// case) of the MD5 of the decimal 48-bit node number (the first non-loopback
// interface's hardware address as a number), else of a random UUID's text.
std::string _get_hardware_id();
// A new company id: "BROSK", the machine part and 3 random bytes as 6
// upper-case hexadecimal digits (19 characters).
std::string generate_company_id();

// Test hooks: the node number (nothing: not readable) and the 3 random bytes
// (the low 24 bits). Empty functions bring back the machine's.
using NodeSource = std::function<std::optional<std::uint64_t>()>;
using RandomSource = std::function<std::uint32_t()>;
void set_node_source(NodeSource source);
void set_random_source(RandomSource source);

}  // namespace admin::routes::installation_router
