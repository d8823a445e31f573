// Common Unicode emoji with the words a person searches them by.

/** @type {Array<[string, string, string]>} emoji, its name, more words it is found by */
export const COMMON_EMOJI = [
  ["👍", "thumbs up", "yes like"],
  ["👎", "thumbs down", "no dislike"],
  ["😀", "grinning face", "smile happy"],
  ["😂", "face with tears of joy", "laugh lol"],
  ["🤣", "rolling on the floor laughing", "rofl"],
  ["😊", "smiling face", "blush"],
  ["😍", "heart eyes", "love"],
  ["😘", "face blowing a kiss", ""],
  ["😉", "winking face", "wink"],
  ["😎", "smiling face with sunglasses", "cool"],
  ["🤔", "thinking face", "hmm"],
  ["😐", "neutral face", "meh"],
  ["🙄", "face with rolling eyes", ""],
  ["😏", "smirking face", "smirk"],
  ["😢", "crying face", "sad tear"],
  ["😭", "loudly crying face", "sob"],
  ["😮", "face with open mouth", "wow surprised"],
  ["😱", "face screaming in fear", "shock"],
  ["😡", "pouting face", "angry rage"],
  ["🤯", "exploding head", "mind blown"],
  ["😴", "sleeping face", "tired zzz"],
  ["🤗", "hugging face", "hug"],
  ["🥳", "partying face", "party celebrate"],
  ["🥺", "pleading face", "please"],
  ["😅", "grinning face with sweat", "relief"],
  ["🙃", "upside down face", ""],
  ["😬", "grimacing face", "awkward"],
  ["🤝", "handshake", "deal"],
  ["🙏", "folded hands", "thanks please pray"],
  ["👏", "clapping hands", "applause"],
  ["🙌", "raising hands", "hooray"],
  ["👋", "waving hand", "hello bye"],
  ["👌", "ok hand", "okay"],
  ["✌️", "victory hand", "peace"],
  ["🤞", "crossed fingers", "luck"],
  ["💪", "flexed biceps", "strong"],
  ["👀", "eyes", "look"],
  ["❤️", "red heart", "love"],
  ["🧡", "orange heart", ""],
  ["💛", "yellow heart", ""],
  ["💚", "green heart", ""],
  ["💙", "blue heart", ""],
  ["💜", "purple heart", ""],
  ["🖤", "black heart", ""],
  ["💔", "broken heart", ""],
  ["🔥", "fire", "lit hot"],
  ["✨", "sparkles", "shiny"],
  ["⭐", "star", ""],
  ["🎉", "party popper", "tada celebrate"],
  ["🎊", "confetti ball", ""],
  ["🎁", "wrapped gift", "present"],
  ["🏆", "trophy", "win"],
  ["🎮", "video game controller", "gaming"],
  ["🎵", "musical note", "music"],
  ["💯", "hundred points", "perfect"],
  ["✅", "check mark button", "done yes"],
  ["❌", "cross mark", "no wrong"],
  ["❗", "exclamation mark", ""],
  ["❓", "question mark", ""],
  ["⚠️", "warning", ""],
  ["💡", "light bulb", "idea"],
  ["🚀", "rocket", "launch ship"],
  ["☕", "hot beverage", "coffee tea"],
  ["🍕", "pizza", ""],
  ["🍺", "beer mug", "cheers"],
  ["🍰", "shortcake", "cake"],
  ["🐱", "cat face", ""],
  ["🐶", "dog face", ""],
  ["🦊", "fox", ""],
  ["🐧", "penguin", "linux"],
  ["🌈", "rainbow", ""],
  ["☀️", "sun", "sunny"],
  ["🌙", "crescent moon", "night"],
  ["⚡", "high voltage", "lightning"],
  ["💀", "skull", "dead"],
  ["🤖", "robot bot", ""],
  ["👻", "ghost", ""],
  ["💩", "pile of poo", ""],
  ["🤡", "clown face", ""],
  ["🫡", "saluting face", "salute"],
  ["🤷", "person shrugging", "shrug"],
  ["🤦", "person facepalming", "facepalm"],
  ["📌", "pushpin", "pin"],
  ["📎", "paperclip", "attach"],
  ["🔗", "link", ""],
  ["🛠️", "hammer and wrench", "tools"],
  ["🐛", "bug", ""],
  ["📈", "chart increasing", "up"],
  ["📉", "chart decreasing", "down"],
  ["⏰", "alarm clock", "time"],
];

/**
 * Emoji whose name or words contain every word of the query.
 * @param {string} query
 * @returns {Array<[string, string, string]>}
 */
export function searchEmoji(query) {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return COMMON_EMOJI;
  return COMMON_EMOJI.filter(([, name, more]) => words.every((w) => name.includes(w) || more.includes(w)));
}

const names = new Map(COMMON_EMOJI.map(([e, name]) => [e, name]));
/**
 * The name an emoji is announced with.
 * @param {string} emoji
 */
export function emojiLabel(emoji) {
  return names.get(emoji) ?? emoji;
}
