package @PACKAGE@;

/**
 * The library found is not the one these bindings were generated for: its
 * contract version or one of its checksums differs, or it lacks one of them.
 */
public final class IncompatibleLibraryError extends UnsatisfiedLinkError {
  private static final long serialVersionUID = 1L;

  public IncompatibleLibraryError(String message) {
    super(message);
  }
}
