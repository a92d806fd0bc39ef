package @PACKAGE@;

/**
 * A failure the interface does not declare: an internal fault the library
 * caught and reported with its message, or an answer of the library's that
 * these bindings could not read.
 */
public final class UnexpectedCallError extends RuntimeException {
  private static final long serialVersionUID = 1L;

  public UnexpectedCallError(String message) {
    super(message);
  }
}
