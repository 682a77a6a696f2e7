// The paper doll's hand-drawn letter templates: bodies, heads, the ear, the
// eye shapes and the clothing styles. Letters name colour groups (see
// shade.ts); digits in a body name body parts that the clothes fill in:
// 1 torso, 2 upper arm, 3 forearm, 4 waist, 5 thigh, 6 shin, 7 ankle, 8 foot.

export type View = "front" | "side" | "back";
export type Direction = "down" | "up" | "left" | "right";
export type Pose = "stand" | "walkA" | "walkB";

export const FIGURE_W = 28;
export const FIGURE_H = 38;
export const HEAD_AT = {x: 3, y: 5} as const;
export const BODY_AT = {x: 3, y: 26} as const;
export const HAIR_AT = {x: 0, y: 1} as const;
export const EAR_AT = {x: 14, y: 18} as const;
export const EYES_AT: Readonly<Record<"front" | "side", {x: number; y: number}>> = {front: {x: 5, y: 16}, side: {x: 4, y: 16}};

/** Body templates, 22 × 10; the back view uses the front ones. */
export const BODIES = {
  front: {
    stand: [
      ".......11111111.......",
      "......2111111112......",
      "......3111111113......",
      "......S11111111S......",
      ".......11111111.......",
      ".......44444444.......",
      "........55..55........",
      "........66..66........",
      "........77..77........",
      ".......888..888.......",
    ],
    walk: [
      ".......11111111.......",
      "......2111111112......",
      "......3111111112......",
      "......S111111113......",
      ".......11111111S......",
      ".......44444444.......",
      "........55..55........",
      "........66..66........",
      "........77..888.......",
      ".......888............",
    ],
  },
  side: {
    stand: [
      "........111111........",
      "........121111........",
      "........131111........",
      "........S11111........",
      "........111111........",
      "........444444........",
      ".........5555.........",
      ".........6666.........",
      ".........7777.........",
      "........88888.........",
    ],
    walkA: [
      "........111111........",
      "........111121........",
      "........111131........",
      "........1111S1........",
      "........111111........",
      "........444444........",
      ".......555..555.......",
      "......666....66.......",
      "......77......77......",
      ".....888......888.....",
    ],
    walkB: [
      "........111111........",
      ".......2111111........",
      ".......3111111........",
      ".......S111111........",
      "........111111........",
      "........444444........",
      "........55..55........",
      ".......66....66.......",
      ".......77....77.......",
      "......888...888.......",
    ],
  },
} as const;

/** Head templates, 22 × 21; the eyes (E, I, W) are erased at load: the eye shape draws them. */
export const HEADS: Readonly<Record<View, readonly string[]>> = {
  front: [
    "......SSSSSSSSSS......",
    "....SSSSSSSSSSSSSS....",
    "...SSSSSSSSSSSSSSSS...",
    "..SSSSSSSSSSSSSSSSSS..",
    ".SSSSSSSSSSSSSSSSSSSS.",
    ".SSSSSSSSSSSSSSSSSSSS.",
    "SSSSSSSSSSSSSSSSSSSSSS",
    "SSSSSSSSSSSSSSSSSSSSSS",
    "SSSSSSSSSSSSSSSSSSSSSS",
    "SSSSSSSSSSSSSSSSSSSSSS",
    "SSSSSSSSSSSSSSSSSSSSSS",
    "SSSSSEEESSSSSSEEESSSSS",
    "SSSSSIWISSSSSSIWISSSSS",
    "SSSSSIIISSSSSSIIISSSSS",
    ".SSSSIIISSSSSSIIISSSS.",
    ".SSBBSSSSSSSSSSSSBBSS.",
    "..SSSSSSSSSSSSSSSSSS..",
    "...SSSSSSSMMSSSSSSS...",
    ".....SSSSSSSSSSSS.....",
    ".......SSSSSSSS.......",
    ".........ssss.........",
  ],
  side: [
    ".......SSSSSSSSS......",
    ".....SSSSSSSSSSSSS....",
    "....SSSSSSSSSSSSSSS...",
    "...SSSSSSSSSSSSSSSSS..",
    "..SSSSSSSSSSSSSSSSSSS.",
    "..SSSSSSSSSSSSSSSSSSS.",
    ".SSSSSSSSSSSSSSSSSSSSS",
    ".SSSSSSSSSSSSSSSSSSSSS",
    ".SSSSSSSSSSSSSSSSSSSSS",
    ".SSSSSSSSSSSSSSSSSSSSS",
    "SSSSSSSSSSSSSSSSSSSSSS",
    "SSSSEESSSSSSSSSSSSSSSS",
    "SSSSWISSSSSSSSSSSSSSSS",
    "SSSSIISSSSSSSSSSSSSSSS",
    "SSSSIISSSSSSSSSSSSSSS.",
    ".SSSBBSSSSSSSSSSSSSSS.",
    ".SSSSSSSSSSSSSSSSSSS..",
    "..SMSSSSSSSSSSSSSSSS..",
    "...SSSSSSSSSSSSSSSS...",
    ".....SSSSSSSSSSSS.....",
    "..........ssss........",
  ],
  back: [
    "......SSSSSSSSSS......",
    "....SSSSSSSSSSSSSS....",
    "...SSSSSSSSSSSSSSSS...",
    "..SSSSSSSSSSSSSSSSSS..",
    ".SSSSSSSSSSSSSSSSSSSS.",
    ".SSSSSSSSSSSSSSSSSSSS.",
    "SSSSSSSSSSSSSSSSSSSSSS",
    "SSSSSSSSSSSSSSSSSSSSSS",
    "SSSSSSSSSSSSSSSSSSSSSS",
    "SSSSSSSSSSSSSSSSSSSSSS",
    "SSSSSSSSSSSSSSSSSSSSSS",
    "SSSSSSSSSSSSSSSSSSSSSS",
    "SSSSSSSSSSSSSSSSSSSSSS",
    "SSSSSSSSSSSSSSSSSSSSSS",
    ".SSSSSSSSSSSSSSSSSSSS.",
    ".SSSSSSSSSSSSSSSSSSSS.",
    "..SSSSSSSSSSSSSSSSSS..",
    "...SSSSSSSSSSSSSSSS...",
    ".....SSSSSSSSSSSS.....",
    ".......SSSSSSSS.......",
    ".........ssss.........",
  ],
};

export const EAR: readonly string[] = ["SS", "SS", ".S"];

export interface EyeShapeArt {
  /** 18 × 6, both eyes. */
  front: readonly string[];
  /** 8 × 5. */
  side: readonly string[];
}

export const EYE_SHAPE_ART: Readonly<Record<string, EyeShapeArt>> = {
  dot: {
    front: ["..................", "..................", "....I........I....", "....I........I....", "..................", ".................."],
    side: ["........", "........", "...I....", "...I....", "........"],
  },
  round: {
    front: ["..................", "...EEE......EEE...", "...iWi......iWi...", "...III......III...", "...III......III...", ".................."],
    side: ["........", "...EE...", "...Wi...", "...II...", "...II..."],
  },
  sparkle: {
    front: ["..E............E..", "...EEE......EEE...", "...iWi......iWi...", "...IJI......IJI...", "...III......III...", "....E........E...."],
    side: ["..E.....", "...EE...", "...Wi...", "...IJ...", "...II..."],
  },
  smile: {
    front: ["..................", "..................", "....E........E....", "...E.E......E.E...", "..................", ".................."],
    side: ["........", "........", "...E....", "..E.E...", "........"],
  },
  sharp: {
    front: ["..................", "..E............E..", "...EEE......EEE...", "...iII......IIi...", "....II......II....", ".................."],
    side: ["........", "..E.....", "...EE...", "...iI...", "...I...."],
  },
  sleepy: {
    front: ["..................", "..................", "...EEE......EEE...", "...III......III...", "..................", ".................."],
    side: ["........", "........", "...EE...", "...II...", "........"],
  },
  droopy: {
    front: ["..................", "...EE........EE...", "...iWi......iWi...", "...III......III...", "..III........III..", ".................."],
    side: ["........", "...EE...", "...Wi...", "...II...", "..II...."],
  },
  star: {
    front: ["..................", "....J........J....", "...JIJ......JIJ...", "....I........I....", "...I.I......I.I...", ".................."],
    side: ["........", "...J....", "..JIJ...", "...I....", "..I.I..."],
  },
  keen: {
    front: ["..................", "..EEEE......EEEE..", "...IiI......IiI...", "....I........I....", "..................", ".................."],
    side: ["........", "..EEE...", "...iI...", "...I....", "........"],
  },
  white: {
    front: ["..................", "...EEE......EEE...", "..wiWw......wWiw..", "..wIIw......wIIw..", "...ww........ww...", ".................."],
    side: ["........", "...EE...", "..wWi...", "..wII...", "...w...."],
  },
};

/** A paint run: first column, last column, letter. */
export type Run = readonly [number, number, string];
export type Detail = Readonly<Record<number, readonly Run[]>>;

export interface ClothingStyle {
  /** Body-part digit → letter. */
  parts: Readonly<Record<string, string>>;
  detail?: Partial<Record<View, Detail>>;
  /** The detail is drawn only standing. */
  standOnly?: boolean;
}

export const TOPS: Readonly<Record<string, ClothingStyle>> = {
  tee: {parts: {1: "T", 2: "t", 3: "S"}, detail: {front: {0: [[10, 11, "S"]]}}},
  long: {parts: {1: "T", 2: "t", 3: "t"}, detail: {front: {2: [[6, 6, "U"], [15, 15, "U"]]}, back: {2: [[6, 6, "U"], [15, 15, "U"]]}}},
  tank: {parts: {1: "T", 2: "S", 3: "S"}, detail: {front: {0: [[9, 12, "S"]]}, back: {0: [[10, 11, "S"]]}}},
  hoodie: {
    parts: {1: "T", 2: "t", 3: "t"},
    detail: {
      front: {0: [[8, 13, "t"]], 1: [[9, 9, "w"], [12, 12, "w"]], 2: [[9, 9, "w"], [12, 12, "w"]], 3: [[9, 12, "t"]]},
      back: {0: [[7, 14, "t"]], 1: [[8, 13, "t"]], 2: [[9, 12, "t"]]},
      side: {0: [[11, 13, "t"]], 1: [[12, 13, "t"]]},
    },
  },
  shirt: {
    parts: {1: "T", 2: "t", 3: "t"},
    detail: {
      front: {0: [[8, 9, "w"], [12, 13, "w"]], 1: [[10, 10, "U"]], 2: [[11, 11, "w"]], 3: [[10, 10, "U"]], 4: [[11, 11, "w"]]},
      side: {0: [[9, 10, "w"]]},
      back: {0: [[8, 13, "w"]]},
    },
  },
  jacket: {
    parts: {1: "T", 2: "t", 3: "t"},
    detail: {
      front: {0: [[8, 9, "U"], [10, 11, "w"], [12, 13, "U"]], 1: [[10, 11, "w"]], 2: [[10, 11, "w"]], 3: [[10, 11, "w"]], 4: [[7, 14, "t"]]},
      side: {1: [[9, 9, "U"]], 4: [[8, 13, "t"]]},
      back: {0: [[7, 14, "t"]], 4: [[7, 14, "t"]]},
    },
  },
  band: {
    parts: {1: "T", 2: "t", 3: "S"},
    detail: {front: {1: [[9, 12, "w"]], 2: [[9, 9, "w"], [10, 11, "R"], [12, 12, "w"]], 3: [[9, 12, "w"]]}, back: {1: [[9, 12, "w"]]}},
  },
  suit: {
    parts: {1: "T", 2: "t", 3: "t"},
    detail: {
      front: {
        0: [[8, 8, "U"], [9, 9, "w"], [10, 11, "R"], [12, 12, "w"], [13, 13, "U"]],
        1: [[8, 8, "U"], [10, 11, "R"], [13, 13, "U"]],
        2: [[10, 11, "R"]],
        3: [[10, 11, "R"]],
      },
      side: {0: [[8, 8, "w"]], 1: [[8, 8, "R"]], 2: [[8, 8, "R"]]},
      back: {0: [[9, 12, "w"]]},
    },
  },
};

export const BOTTOMS: Readonly<Record<string, ClothingStyle>> = {
  pants: {parts: {4: "p", 5: "P", 6: "P"}, detail: {front: {5: [[10, 11, "w"]]}}},
  shorts: {parts: {4: "p", 5: "P", 6: "S"}, detail: {front: {5: [[10, 11, "w"]]}}},
  skirt: {
    parts: {4: "p", 5: "P", 6: "S"},
    detail: {front: {6: [[6, 15, "P"]]}, back: {6: [[6, 15, "P"]]}, side: {6: [[7, 14, "P"]]}},
  },
  wide: {
    parts: {4: "p", 5: "P", 6: "P"},
    standOnly: true,
    detail: {
      front: {7: [[7, 9, "P"], [12, 14, "P"]], 8: [[7, 9, "P"], [12, 14, "P"]]},
      back: {7: [[7, 9, "P"], [12, 14, "P"]], 8: [[7, 9, "P"], [12, 14, "P"]]},
      side: {7: [[8, 13, "P"]], 8: [[8, 13, "P"]]},
    },
  },
  overall: {
    parts: {4: "P", 5: "P", 6: "P"},
    detail: {
      front: {0: [[8, 8, "P"], [13, 13, "P"]], 1: [[8, 8, "P"], [13, 13, "P"]], 2: [[9, 12, "P"]], 3: [[9, 12, "P"]], 4: [[8, 13, "P"]]},
      back: {0: [[9, 9, "P"], [12, 12, "P"]], 1: [[10, 11, "P"]], 2: [[9, 9, "P"], [12, 12, "P"]], 4: [[8, 13, "P"]]},
      side: {1: [[9, 11, "P"]], 2: [[9, 11, "P"]], 3: [[9, 11, "P"]], 4: [[8, 13, "P"]]},
    },
  },
};

export const SHOES: Readonly<Record<string, ClothingStyle>> = {
  sneaker: {parts: {7: "F", 8: "w"}},
  boots: {parts: {6: "F", 7: "F", 8: "f"}},
  sandal: {parts: {7: "S", 8: "F"}},
  leather: {parts: {7: "F", 8: "f"}},
};
