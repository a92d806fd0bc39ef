package com.tavorin.sync;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * A TransferProgress that records every report. It can hold the transfer
 * (by not returning from on_progress) once a number of bytes is in, until
 * released, and can fail once a number of bytes is in.
 */
final class ProgressLog implements TransferProgress {
  record Report(long received, long total) {}

  private final List<Report> reports = new ArrayList<>();
  private final CountDownLatch held = new CountDownLatch(1);
  private final CountDownLatch released = new CountDownLatch(1);
  private volatile long holdAt = -1;
  private volatile long failAt = -1;

  ProgressLog holdAt(long bytes) {
    holdAt = bytes;
    return this;
  }

  ProgressLog failAt(long bytes) {
    failAt = bytes;
    return this;
  }

  boolean awaitHeld() throws InterruptedException {
    return held.await(30, TimeUnit.SECONDS);
  }

  void release() {
    released.countDown();
  }

  synchronized List<Report> reports() {
    return new ArrayList<>(reports);
  }

  synchronized Report last() {
    return reports.get(reports.size() - 1);
  }

  @Override
  public void onProgress(long received, long total) {
    synchronized (this) {
      reports.add(new Report(received, total));
    }
    if (failAt >= 0 && received >= failAt) {
      throw new IllegalStateException("the host stopped the transfer");
    }
    if (holdAt >= 0 && received >= holdAt && held.getCount() > 0) {
      held.countDown();
      try {
        released.await(60, TimeUnit.SECONDS);
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
    }
  }
}
