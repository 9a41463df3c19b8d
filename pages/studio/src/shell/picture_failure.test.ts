import { describe, expect, it } from "vitest";
import { COULD_NOT_READ, pictureFailure } from "./picture_failure";
import { TAINTED_PICTURE, tooBigPicture, UNREADABLE_PICTURE, PictureFailure } from "../../../shared/picture";

describe("what a maker says of a picture it cannot use", () => {
  const big = tooBigPicture(20_000, 9_000);
  const addProp = (e: unknown) => pictureFailure(e, `Could not add that prop: ${COULD_NOT_READ}`, (m) => `Could not add that prop: ${m}`);
  const readPiece = (e: unknown) => pictureFailure(e, COULD_NOT_READ, (m) => `${COULD_NOT_READ}: ${m}`);
  const photo = (e: unknown) => pictureFailure(e, "Could not read that photo.");
  it.each([
    ["too big, adding a prop", addProp, new PictureFailure("too big", big), big],
    ["web content, adding a prop", addProp, new PictureFailure("tainted", TAINTED_PICTURE), TAINTED_PICTURE],
    ["unreadable, adding a prop", addProp, new PictureFailure("unreadable", UNREADABLE_PICTURE), "Could not add that prop: Could not read that picture"],
    ["a failed read, adding a prop", addProp, new Error("The file is gone."), "Could not add that prop: The file is gone."],
    ["unreadable, an avatar piece", readPiece, new PictureFailure("unreadable", UNREADABLE_PICTURE), "Could not read that picture"],
    ["too big, an avatar piece", readPiece, new PictureFailure("too big", big), big],
    ["a failed read, an avatar piece", readPiece, new Error("The file is gone."), "Could not read that picture: The file is gone."],
    ["unreadable, a face photo", photo, new PictureFailure("unreadable", UNREADABLE_PICTURE), "Could not read that photo."],
    ["anything else, a face photo", photo, "nope", "Could not read that photo."],
  ])("%s", (_, say, e, words) => expect(say(e)).toBe(words));
});
