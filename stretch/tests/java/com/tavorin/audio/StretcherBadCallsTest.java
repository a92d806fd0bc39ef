package com.tavorin.audio;

/**
 * Every bad call a host can make on the native Stretcher ends in the Java
 * exception a caller expects, never in a crash or a corrupted heap:
 * java com.tavorin.audio.StretcherBadCallsTest /path/to/libtavorinstretch.so
 * Run with and without -Xcheck:jni. After each call the heap is collected,
 * so a write past an array would surface here. Exits with status 1 at the
 * first failed check.
 */
public final class StretcherBadCallsTest {
    interface Call {
        void run();
    }

    private static int checks = 0;

    private static void fail(String what) {
        System.err.println("FAILED: " + what);
        System.exit(1);
    }

    private static void expect(Class<? extends Throwable> type, String what, Call call) {
        try {
            call.run();
            fail(what + ": no exception, expected " + type.getSimpleName());
        } catch (Throwable t) {
            if (!type.isInstance(t)) fail(what + ": " + t + ", expected " + type.getSimpleName());
            System.out.println("ok: " + what + " -> " + t.getClass().getSimpleName() + ": " + t.getMessage());
        }
        System.gc();
        checks++;
    }

    public static void main(String[] args) {
        System.load(args[0]);
        final float[] stereo = new float[2 * 1024];
        final float[] out = new float[2 * 1024];
        final long live = Stretcher.nativeCreate(2, 44100);

        // Arrays and frame counts.
        expect(IllegalArgumentException.class, "input shorter than frames × channels",
               () -> Stretcher.nativeProcess(live, new float[2 * 1023 + 1], 1024, out, 1024));
        expect(IllegalArgumentException.class, "output shorter than frames × channels",
               () -> Stretcher.nativeProcess(live, stereo, 1024, new float[1024], 1024));
        expect(IllegalArgumentException.class, "seek input shorter than frames × channels",
               () -> Stretcher.nativeSeek(live, new float[10], 1024, 1.0));
        expect(NullPointerException.class, "null input",
               () -> Stretcher.nativeProcess(live, null, 1024, out, 1024));
        expect(NullPointerException.class, "null output",
               () -> Stretcher.nativeProcess(live, stereo, 1024, null, 1024));
        expect(NullPointerException.class, "null output with zero frames",
               () -> Stretcher.nativeProcess(live, stereo, 0, null, 0));
        expect(NullPointerException.class, "null seek input", () -> Stretcher.nativeSeek(live, null, 0, 1.0));
        expect(IllegalArgumentException.class, "negative input frames",
               () -> Stretcher.nativeProcess(live, stereo, -1, out, 1024));
        expect(IllegalArgumentException.class, "negative output frames",
               () -> Stretcher.nativeProcess(live, stereo, 1024, out, Integer.MIN_VALUE));
        expect(IllegalArgumentException.class, "negative seek frames",
               () -> Stretcher.nativeSeek(live, stereo, -5, 1.0));
        expect(IllegalArgumentException.class, "frames × channels past Integer.MAX_VALUE",
               () -> Stretcher.nativeProcess(live, stereo, Integer.MAX_VALUE, out, 1024));

        // Creation.
        int[][] badCreates = {{0, 44100}, {-1, 44100}, {65, 44100}, {Integer.MAX_VALUE, 44100},
                              {2, 0}, {2, 33}, {2, -44100}, {2, 7999}, {2, 384001}, {2, Integer.MAX_VALUE}};
        for (int[] c : badCreates) {
            expect(IllegalArgumentException.class, "nativeCreate(" + c[0] + ", " + c[1] + ")",
                   () -> Stretcher.nativeCreate(c[0], c[1]));
        }

        // Transpositions.
        float[] badSemitones = {Float.NaN, Float.POSITIVE_INFINITY, Float.NEGATIVE_INFINITY, 1000f, -36.5f};
        for (float s : badSemitones) {
            expect(IllegalArgumentException.class, "nativeSetTranspose(" + s + ")",
                   () -> Stretcher.nativeSetTranspose(live, s));
        }

        // Handles: destroyed, destroyed twice, reused slot, never issued, 0.
        final long gone = Stretcher.nativeCreate(1, 48000);
        Stretcher.nativeDestroy(gone);
        expect(IllegalStateException.class, "nativeProcess after nativeDestroy",
               () -> Stretcher.nativeProcess(gone, stereo, 512, out, 512));
        expect(IllegalStateException.class, "nativeSeek after nativeDestroy",
               () -> Stretcher.nativeSeek(gone, stereo, 512, 1.0));
        expect(IllegalStateException.class, "nativeReset after nativeDestroy", () -> Stretcher.nativeReset(gone));
        expect(IllegalStateException.class, "nativeSetTranspose after nativeDestroy",
               () -> Stretcher.nativeSetTranspose(gone, 3f));
        expect(IllegalStateException.class, "nativeInputLatency after nativeDestroy",
               () -> Stretcher.nativeInputLatency(gone));
        expect(IllegalStateException.class, "nativeOutputLatency after nativeDestroy",
               () -> Stretcher.nativeOutputLatency(gone));
        expect(IllegalStateException.class, "nativeDestroy twice", () -> Stretcher.nativeDestroy(gone));
        final long reused = Stretcher.nativeCreate(1, 48000);  // likely the freed slot
        expect(IllegalStateException.class, "old handle after its slot is reused",
               () -> Stretcher.nativeProcess(gone, stereo, 512, out, 512));
        if (Stretcher.nativeInputLatency(reused) != 2880) fail("the new engine behind a reused slot works");
        Stretcher.nativeDestroy(reused);
        long[] invented = {12345L, -1L, Long.MAX_VALUE, live + 1, live ^ (1L << 40)};
        for (long h : invented) {
            expect(IllegalStateException.class, "invented handle " + h, () -> Stretcher.nativeReset(h));
        }
        expect(IllegalStateException.class, "nativeProcess on handle 0",
               () -> Stretcher.nativeProcess(0, stereo, 512, out, 512));
        Stretcher.nativeDestroy(0);  // the one call that accepts 0

        // Non-finite samples: no exception, and they do not outlive their call.
        float[] poisoned = new float[2 * 1024];
        java.util.Arrays.fill(poisoned, 0.25f);
        poisoned[7] = Float.NaN;
        poisoned[8] = Float.POSITIVE_INFINITY;
        Stretcher.nativeProcess(live, poisoned, 1024, out, 1024);
        float[] tone = new float[2 * 1024];
        boolean finite = true;
        for (int call = 0; call < 20; call++) {
            for (int i = 0; i < 1024; i++) {
                tone[2 * i] = tone[2 * i + 1] = (float) (0.5 * Math.sin(2 * Math.PI * 441.0 * (call * 1024 + i) / 44100));
            }
            Stretcher.nativeProcess(live, tone, 1024, out, 1024);
            for (float v : out) finite &= Float.isFinite(v);
        }
        if (!finite) fail("output after NaN and infinite samples is finite");
        System.out.println("ok: NaN and infinite samples do not outlive their call");

        // The live engine is untouched by all of the above.
        if (Stretcher.nativeInputLatency(live) != 2646) fail("the live engine still answers");
        Stretcher.nativeDestroy(live);
        System.gc();
        System.out.println("all " + checks + " bad calls threw; no crash");
    }
}
