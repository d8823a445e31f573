// Permission bits of a role's mask. Every gated route asks for exactly one of
// them through Deps::requirePermission; the owner and holders of
// PermAdministrator pass every check.
#pragma once

#include <cstdint>

namespace zerv {

inline constexpr int64_t PermSendMessages = 0x1;
inline constexpr int64_t PermReadContent = 0x2;
inline constexpr int64_t PermManageMessages = 0x4;
inline constexpr int64_t PermManageChannels = 0x8;
inline constexpr int64_t PermManageRoles = 0x10;
inline constexpr int64_t PermManageInvites = 0x20;
inline constexpr int64_t PermKickMembers = 0x40;
inline constexpr int64_t PermBanMembers = 0x80;
inline constexpr int64_t PermUploadFiles = 0x100;
inline constexpr int64_t PermAdministrator = 0x200;
inline constexpr int64_t PermManageEmojis = 0x400;
inline constexpr int64_t PermViewActivity = 0x800;

}  // namespace zerv
