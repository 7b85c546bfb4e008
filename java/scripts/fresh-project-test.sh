#!/bin/sh
# The Java package as a user takes it: `mvn install` of java/ into the user's local
# repository (~/.m2, where Maven's own cache already is and where a user's install goes),
# then a new Maven project in an empty folder that depends on org.quillon:quillon and
# transcribes a sample with it through `mvn exec:java`.
# usage: fresh-project-test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$(cd "$1" && pwd)
top=$(cd "$2" && pwd)

fail() { printf 'fresh-project-test: %s\n' "$*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

version=$(sed -n 's:^  <version>\(.*\)</version>$:\1:p' "$top/java/pom.xml" | head -n 1)
[ -n "$version" ] || fail "no version in $top/java/pom.xml"

# the package's own tests are Java.Package's; its build folder is the build's, not java/target
mvn -B -q -ntp -f "$top/java/pom.xml" -Dquillon.build.dir="$build/java/install" -Dmaven.test.skip=true install \
    || fail "mvn install of the package failed"

mkdir -p "$work/hello/src/main/java/hello"
cat >"$work/hello/pom.xml" <<POM
<?xml version="1.0" encoding="UTF-8"?>
<project xmlns="http://maven.apache.org/POM/4.0.0">
  <modelVersion>4.0.0</modelVersion>
  <groupId>hello</groupId>
  <artifactId>hello</artifactId>
  <version>1.0</version>
  <properties>
    <maven.compiler.release>17</maven.compiler.release>
    <project.build.sourceEncoding>UTF-8</project.build.sourceEncoding>
  </properties>
  <dependencies>
    <dependency>
      <groupId>org.quillon</groupId>
      <artifactId>quillon</artifactId>
      <version>$version</version>
    </dependency>
  </dependencies>
  <build>
    <plugins>
      <plugin>
        <groupId>org.apache.maven.plugins</groupId>
        <artifactId>maven-compiler-plugin</artifactId>
        <version>3.14.0</version>
      </plugin>
      <plugin>
        <groupId>org.codehaus.mojo</groupId>
        <artifactId>exec-maven-plugin</artifactId>
        <version>3.6.4</version>
        <configuration>
          <mainClass>hello.Main</mainClass>
        </configuration>
      </plugin>
    </plugins>
  </build>
</project>
POM
cat >"$work/hello/src/main/java/hello/Main.java" <<'JAVA'
package hello;

import org.quillon.Model;
import org.quillon.Options;
import org.quillon.Segment;
import org.quillon.Transcription;

public class Main {
    public static void main(String[] args) {
        try (Model model = Model.load(args[0])) {
            Transcription doc = model.transcribeFile(args[1], Options.DEFAULT.withLanguage("en"));
            System.out.println("text:" + doc.textFull());
            for (Segment seg : doc.segments())
                System.out.println("segment: " + seg.start() + " " + seg.end() + seg.text());
        }
    }
}
JAVA

(cd "$work/hello" && mvn -B -q -ntp compile exec:java \
    -Dexec.args="$top/models/ggml-quillon-digits.bin $top/samples/en-371.wav") \
    >"$work/out" 2>"$work/err" || { cat "$work/out" "$work/err" >&2; fail "the fresh project failed"; }
# (Maven writes colour resets before a line; the lines are matched at their ends)
cat "$work/out"
grep -q 'text: three seven one$' "$work/out" || fail "the fresh project heard something else"
grep -q 'segment: 0.16 1.28 three seven one$' "$work/out" || fail "the fresh project's segment is not the expected one"
echo "fresh-project-test: the fresh project transcribed en-371.wav"
