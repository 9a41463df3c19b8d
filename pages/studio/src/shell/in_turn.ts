// One queue of work by key, shared with the camera page.
export * from "../../../shared/in_turn";
