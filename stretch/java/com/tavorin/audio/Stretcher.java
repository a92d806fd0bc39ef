package com.tavorin.audio;

/**
 * Real-time time-stretching and transposition of interleaved float audio,
 * backed by the native library tavorinstretch.
 *
 * <p>A handle comes from {@link #nativeCreate} and lives until
 * {@link #nativeDestroy}. Arrays are interleaved by frame (sample i of channel
 * ch at index i * channels + ch) and must hold at least frames * channels
 * elements. Calls on one handle must come from one thread at a time.
 *
 * <p>Bad arguments throw and change nothing: IllegalArgumentException for
 * channels outside 1..64, a sample rate outside 8000..384000 Hz, a negative
 * frame count, an array shorter than frames * channels, or a transposition
 * that is not finite or beyond +/-36 semitones; NullPointerException for a
 * null array; IllegalStateException for a handle that names no live engine
 * (0, destroyed, or never created), except {@link #nativeDestroy}(0).
 */
public final class Stretcher {
    private Stretcher() {}

    /** A new engine for this channel count (1..64) and sample rate (8000..384000 Hz). */
    public static native long nativeCreate(int channels, int sampleRate);

    /** Frees the engine; a 0 handle is ignored. */
    public static native void nativeDestroy(long handle);

    /** Samples between the newest input and the analysed frame's centre. */
    public static native int nativeInputLatency(long handle);

    /** Samples between the next output sample and a new frame's centre. */
    public static native int nativeOutputLatency(long handle);

    /**
     * Consumes inputFrames frames and writes exactly outputFrames frames; the
     * ratio of the two is the playback speed of this call.
     */
    public static native void nativeProcess(long handle, float[] input, int inputFrames, float[] output,
                                            int outputFrames);

    /** Clears the stream state; transposition is kept. */
    public static native void nativeReset(long handle);

    /** Pre-rolls the audio just before a new play position. */
    public static native void nativeSeek(long handle, float[] input, int inputFrames, double playbackRate);

    /** Transposition in semitones (finite, within +/-36), from the next block on. */
    public static native void nativeSetTranspose(long handle, float semitones);
}
