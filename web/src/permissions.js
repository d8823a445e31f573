// The server's permission bits, and the rank of a member without roles.
// The owner and holders of Administrator pass every check.

export const Perm = {
  SendMessages: 0x1,
  ReadContent: 0x2,
  ManageMessages: 0x4,
  ManageChannels: 0x8,
  ManageRoles: 0x10,
  ManageInvites: 0x20,
  KickMembers: 0x40,
  BanMembers: 0x80,
  UploadFiles: 0x100,
  Administrator: 0x200,
  ManageEmojis: 0x400,
  ViewActivity: 0x800,
};

export const NO_ROLE_POSITION = 2147483647;
