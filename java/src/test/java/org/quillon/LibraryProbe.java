package org.quillon;

/**
 * What a fresh process meets, for the tests that change its environment: with no
 * arguments it opens the library; with a model and a file it transcribes the file.
 * It prints the version, the text, or the error's message.
 */
public final class LibraryProbe {
    private LibraryProbe() {
    }

    public static void main(String[] args) {
        try {
            if (args.length == 2) {
                try (Model model = Model.load(args[0], false)) {
                    System.out.println("text " + model.transcribeFile(args[1]).textFull());
                }
            } else {
                System.out.println("version " + Quillon.version());
            }
        } catch (QuillonException e) {
            System.out.println(e.getMessage());
        }
    }
}
