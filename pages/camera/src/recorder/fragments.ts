// Cuts the encoders' outputs into fragments: each fragment starts at a video key frame, so a
// player (and the finisher) can start at any of them.

import { fragment, initSegment, type AudioTrack, type Sample, type VideoTrack } from "./fmp4";

const LAST_VIDEO_DURATION = 33_333;
/** Audio that still has no description at the first key frame after this is given up. */
export const AUDIO_GIVE_UP_US = 2_000_000;

export class FragmentCutter {
  video: VideoTrack | null = null;
  audio: AudioTrack | null = null;
  /** Fragments emitted, empty ones included. */
  sequence = 0;
  private started = false;
  private heldVideo: Sample | null = null;
  private pendingVideo: Sample[] = [];
  private heldAudio: Sample | null = null;
  private pendingAudio: Sample[] = [];

  constructor(
    private withAudio: boolean,
    private readonly write: (bytes: Uint8Array) => void,
    /** The sound is given up because its encoder never described it. */
    private readonly onAudioDropped: () => void = () => {},
  ) {}

  get recordsAudio(): boolean {
    return this.withAudio;
  }

  setVideoTrack(track: VideoTrack): void {
    this.video ??= track;
  }

  setAudioTrack(track: AudioTrack): void {
    if (this.withAudio) this.audio ??= track;
  }

  addVideo(sample: Sample): void {
    const held = this.heldVideo;
    if (held) {
      held.duration = Math.max(1, sample.time - held.time);
      this.pendingVideo.push(held);
    }
    this.heldVideo = sample;
    if (!sample.key) return;
    if (this.withAudio && !this.audio && sample.time >= AUDIO_GIVE_UP_US) {
      // Waiting longer for a description that may never come would lose the whole recording.
      this.withAudio = false;
      this.pendingAudio = [];
      this.heldAudio = null;
      this.onAudioDropped();
    }
    this.emit(sample.time);
  }

  addAudio(sample: Sample): void {
    if (!this.withAudio) return;
    if (this.heldAudio) this.pendingAudio.push(this.heldAudio);
    this.heldAudio = sample;
  }

  /** The end of the recording: everything still held goes into a last fragment. */
  finish(): void {
    this.emit(null);
  }

  private emit(cut: number | null): void {
    if (!this.video || (this.withAudio && !this.audio)) return;
    if (!this.started) {
      this.started = true;
      this.write(initSegment(this.video, this.withAudio ? this.audio : null));
    }
    const video = this.pendingVideo;
    this.pendingVideo = [];
    let audio: Sample[];
    if (cut === null) {
      if (this.heldVideo) {
        if (this.heldVideo.duration === 0) this.heldVideo.duration = LAST_VIDEO_DURATION;
        video.push(this.heldVideo);
        this.heldVideo = null;
      }
      if (this.heldAudio) this.pendingAudio.push(this.heldAudio);
      this.heldAudio = null;
      audio = this.pendingAudio;
      this.pendingAudio = [];
    } else {
      audio = this.pendingAudio.filter((s) => s.time < cut);
      this.pendingAudio = this.pendingAudio.filter((s) => s.time >= cut);
    }
    this.sequence += 1;
    const bytes = fragment(this.sequence, video, this.withAudio ? audio : [], this.audio?.sampleRate ?? 48_000);
    if (bytes) this.write(bytes);
  }
}
