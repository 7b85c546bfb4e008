package org.quillon;

/** Opens the library as a fresh process would, and says what came of it. */
public final class LibraryProbe {
    private LibraryProbe() {
    }

    public static void main(String[] args) {
        try {
            System.out.println("version " + Quillon.version());
        } catch (QuillonException e) {
            System.out.println(e.getMessage());
        }
    }
}
