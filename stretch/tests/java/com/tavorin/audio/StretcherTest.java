package com.tavorin.audio;

/**
 * Drives the native Stretcher the way the host's player does, on a real JVM:
 * java com.tavorin.audio.StretcherTest /path/to/libtavorinstretch.so
 * Exits with status 1 and a message at the first failed check.
 */
public final class StretcherTest {
    private static final int RATE = 44100;
    private static final int CHUNK = 1024;

    private static void check(boolean condition, String what) {
        if (!condition) {
            System.err.println("FAILED: " + what);
            System.exit(1);
        }
        System.out.println("ok: " + what);
    }

    /** Interleaved stereo: left a 441 Hz sine, right silent. */
    private static float[] leftTone(int frames, long start) {
        float[] out = new float[2 * frames];
        for (int i = 0; i < frames; i++) {
            out[2 * i] = (float) (0.5 * Math.sin(2 * Math.PI * 441.0 * (start + i) / RATE));
        }
        return out;
    }

    private static double rms(float[] interleaved, int channel) {
        double sum = 0;
        int frames = interleaved.length / 2;
        for (int i = 0; i < frames; i++) sum += interleaved[2 * i + channel] * interleaved[2 * i + channel];
        return Math.sqrt(sum / frames);
    }

    /** Frequency of channel 0 from its rising zero crossings. */
    private static double frequency(float[] interleaved) {
        int frames = interleaved.length / 2;
        int first = -1, last = -1, count = 0;
        for (int i = 1; i < frames; i++) {
            if (interleaved[2 * (i - 1)] < 0 && interleaved[2 * i] >= 0) {
                if (first < 0) first = i;
                else count++;
                last = i;
            }
        }
        return count * (double) RATE / (last - first);
    }

    /** Plays `seconds` of the left tone at this speed; returns the last second of output. */
    private static float[] play(long handle, double speed, double seconds) {
        float[] output = new float[2 * CHUNK];
        float[] lastSecond = new float[2 * RATE];
        long consumed = 0;
        int calls = (int) (seconds * RATE / CHUNK);
        for (int call = 0; call < calls; call++) {
            long until = Math.round((call + 1) * CHUNK * speed);
            int frames = (int) (until - consumed);
            float[] input = leftTone(frames, consumed);
            Stretcher.nativeProcess(handle, input, frames, output, CHUNK);
            consumed = until;
            System.arraycopy(lastSecond, 2 * CHUNK, lastSecond, 0, lastSecond.length - 2 * CHUNK);
            System.arraycopy(output, 0, lastSecond, lastSecond.length - 2 * CHUNK, 2 * CHUNK);
        }
        return lastSecond;
    }

    public static void main(String[] args) {
        System.load(args[0]);

        Stretcher.nativeDestroy(0);
        check(true, "nativeDestroy(0) does nothing");

        long at48 = Stretcher.nativeCreate(2, 48000);
        check(at48 != 0, "nativeCreate gives a handle");
        check(Stretcher.nativeInputLatency(at48) == 2880 && Stretcher.nativeOutputLatency(at48) == 2880,
              "latencies at 48 kHz are 2880");
        Stretcher.nativeDestroy(at48);

        long handle = Stretcher.nativeCreate(2, RATE);
        check(Stretcher.nativeInputLatency(handle) == 2646 && Stretcher.nativeOutputLatency(handle) == 2646,
              "latencies at 44.1 kHz are 2646");

        float[] steady = play(handle, 0.8, 4.0);
        check(Math.abs(rms(steady, 0) - 0.5 / Math.sqrt(2)) < 0.05, "left channel keeps its level at speed 0.8");
        check(rms(steady, 1) < 1e-3, "right channel stays silent (frames are interleaved left, right)");
        check(Math.abs(frequency(steady) - 441.0) < 441.0 * 0.005, "pitch kept at speed 0.8");

        Stretcher.nativeSetTranspose(handle, 12.0f);
        float[] octave = play(handle, 1.0, 3.0);
        check(Math.abs(frequency(octave) - 882.0) < 882.0 * 0.005, "+12 semitones doubles the frequency");
        Stretcher.nativeSetTranspose(handle, 0.0f);

        float[] untouched = new float[2 * 64];
        java.util.Arrays.fill(untouched, 42.0f);
        Stretcher.nativeProcess(handle, leftTone(512, 0), 512, untouched, 0);
        boolean same = true;
        for (float v : untouched) same &= v == 42.0f;
        check(same, "zero output frames leave the output array alone");

        float[] big = new float[2 * 8192];
        Stretcher.nativeProcess(handle, leftTone(8192, 0), 8192, big, 8192);
        float[] small = new float[2 * 256];
        Stretcher.nativeProcess(handle, leftTone(256, 8192), 256, small, 256);
        boolean finite = true;
        for (float v : big) finite &= Float.isFinite(v);
        for (float v : small) finite &= Float.isFinite(v);
        check(finite && rms(small, 0) > 0.1, "larger then smaller calls reuse the staging buffers");

        Stretcher.nativeReset(handle);
        float[] afterReset = new float[2 * CHUNK];
        Stretcher.nativeProcess(handle, new float[2 * CHUNK], CHUNK, afterReset, CHUNK);
        check(rms(afterReset, 0) == 0.0 && rms(afterReset, 1) == 0.0, "reset clears the stream");

        Stretcher.nativeSeek(handle, leftTone(16384, 0), 16384, 1.0);
        float[] afterSeek = new float[2 * 4096];
        Stretcher.nativeProcess(handle, leftTone(4096, 16384), 4096, afterSeek, 4096);
        float[] tail = java.util.Arrays.copyOfRange(afterSeek, 2 * 3072, 2 * 4096);
        check(rms(tail, 0) > 0.2 && rms(tail, 1) < 1e-3, "seek pre-rolls the tone so it sounds at once");

        Stretcher.nativeDestroy(handle);
        System.out.println("all checks passed");
    }
}
