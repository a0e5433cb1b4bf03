use std::collections::{HashMap, HashSet};
use crate::io::*;
use a::B as C;

pub struct Point(Meters, Vec<Unit>);

pub struct Shape {
    origin: Point,
    tags: Vec<Tag>,
    size: u32,
}

enum Event {
    Click(Point),
    Key { code: KeyCode },
}

trait Drawable: Render<Canvas> + Shape {
    fn draw(&self, c: Canvas) -> Frame;
    const LAYERS: u8;
}

impl Drawable for Shape {
    fn draw(&self, c: Canvas) -> Frame {
        helper();
        helper();
        self.area();
        Self::new();
        Vec::with_capacity(1);
        Some(1);
        x.clone();
        y.unwrap();
        other.finish();
        render();
        len(x);
    }
    const LAYERS: u8 = 2;
}

impl Shape {
    fn new() -> Shape { Shape::new() }
    fn area(&self) -> f64 { 0.0 }
}

impl Holder<Shape> {
    fn new() -> Self { new() }
}

static ORIGIN: Point = Point(0, 0);

fn helper() {
    fn inner() { hidden(); }
    let f = |a: u8| finish_all(a);
}

fn render() { render() }

mod nested {
    fn deep() {}
}
