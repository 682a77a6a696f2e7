// Drawn by app/ui/tools/gen-seat-icons.ts from tools/seat_icons/art.ts; run it again after changing the art.
export const SEAT_ICONS: Readonly<Record<"gm" | "foh", string>> = {
  gm: "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAwAAAAMBAMAAACkW0HUAAAAElBMVEUAAAAUFRrosjrWRT24hio/b9j57fUtAAAAAXRSTlMAQObYZgAAADxJREFUeNpVzMENgDAMwEBng5AN4sICsAFi/5lQKz7cxz/DTxJJ0FRTmNUhtpbo0JnrVG6Hx86zsC3f5AXR4gZ2sL0M6QAAAABJRU5ErkJggg==",
  foh: "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAwAAAAMBAMAAACkW0HUAAAAElBMVEUAAAAUFRpISD64vsny8u5Pi1CTM9G5AAAAAXRSTlMAQObYZgAAAC9JREFUeNpjYIAAQTBgEDJSVjJShFEiTjCeihOIckGSE1JSUlIKhOljFGAAYzAAAEOUB0dWjy/VAAAAAElFTkSuQmCC",
};
